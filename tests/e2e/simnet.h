#pragma once
// Helpers for C++ end-to-end tests that run on the computer of the simulated home
// network (tests/e2e/zc-simnet, zc_e2e_test(... SIMNET)): its addresses and its
// "ctl" subcommands (faults, shaping, resolver modes, commands on other nodes).
// Header-only, standard library and POSIX only: #include "e2e/simnet.h".
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ZcSimnet {

// True on the simulated network's computer (zc-simnet exported its variables).
inline bool Available() { return std::getenv("ZC_SIMNET") != nullptr; }

// A variable of the run (ZC_SIMNET_GATEWAY4, ...); throws when the run does not define it.
inline std::string Env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) throw std::runtime_error("not set (run under zc-simnet): " + name);
  return v;
}

// An address of the run by its short name: Addr("GATEWAY4") reads ZC_SIMNET_GATEWAY4.
// Empty when the run's options leave it out (ZC_SIMNET_CLIENT6 with --ipv4-only).
inline std::string Addr(const std::string& name) { return Env("ZC_SIMNET_" + name); }

struct CtlResult {
  int ExitCode = -1;
  std::string Output;  // standard output and error together
};

// Runs `zc-simnet ctl ARGS...` and waits for it; never through a shell, so arguments stay whole.
inline CtlResult Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"bash", Env("ZC_SIMNET"), "ctl"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "bash", &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  CtlResult result;
  if (rc != 0) {
    close(fds[0]);
    throw std::runtime_error("cannot start zc-simnet ctl");
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n > 0) {
      if (result.Output.size() < (1u << 20)) result.Output.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// As Ctl, but a failure throws with the tool's message.
inline std::string CtlOrThrow(const std::vector<std::string>& args) {
  auto r = Ctl(args);
  if (r.ExitCode != 0) {
    std::string cmd;
    for (const auto& a : args) cmd += " " + a;
    throw std::runtime_error("zc-simnet ctl" + cmd + " failed: " + r.Output);
  }
  return r.Output;
}

// Output of a command on another node: Exec("router", {"ip", "-j", "link"}).
inline std::string Exec(const std::string& node, std::vector<std::string> command) {
  command.insert(command.begin(), {"exec", node});
  return CtlOrThrow(command);
}

// A fault switched on for one scope: FaultGuard g({"echo-ignore", "server"}); switched off at its end.
class FaultGuard {
 public:
  explicit FaultGuard(std::vector<std::string> fault, std::string on = "on", std::string off = "off")
      : fault_(std::move(fault)), off_(std::move(off)) {
    Switch(std::move(on));
  }
  FaultGuard(const FaultGuard&) = delete;
  FaultGuard& operator=(const FaultGuard&) = delete;
  ~FaultGuard() {
    try {
      Switch(off_);
    } catch (...) {
    }
  }

 private:
  void Switch(std::string value) {
    std::vector<std::string> args{"fault"};
    args.insert(args.end(), fault_.begin(), fault_.end());
    args.push_back(std::move(value));
    CtlOrThrow(args);
  }
  std::vector<std::string> fault_;
  std::string off_;
};

}  // namespace ZcSimnet
