// ICMP engine and checks, timed on a real path (bench/icmp_bench.sh runs this inside
// tests/e2e/icmp_topology.sh, beside Debian's ping and tracepath). Not a Google Benchmark:
// each mode prints "name value unit" lines that the script compares.
//
//   icmp_bench rtt TARGET COUNT        median round trip and our overhead per echo
//   icmp_bench ping-step TARGET...     the whole ping check over the targets
//   icmp_bench sweep TARGET            the packet-size sweep
//   icmp_bench traces COUNT TARGET...  one trace alone, then COUNT at once (round robin)
//   icmp_bench trace-vs-tool RUNS TARGET [RESET]
//                                      our trace and Debian's traceroute with the same probes,
//                                      taking turns; RESET (a shell command) runs before each
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "collectors/mtu_sweep_collector.h"
#include "collectors/ping_collector.h"
#include "collectors/traceroute_collector.h"
#include "contract/report.h"
#include "parsing/traceroute_parser.h"
#include "platform/icmp_echo_linux.h"
#include "platform/system.h"
#include "util/async.h"

using namespace Halvorn::Client;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::shared_ptr<const Platform::System> MakeLinux() {
  auto s = std::make_shared<Platform::System>();
  s->Os = Platform::OsKind::Linux;
  s->Icmp = Platform::MakeLinuxIcmpEcho();
  return s;
}

int Rtt(const std::string& target, int count) {
  auto system = MakeLinux();
  std::vector<double> rtts, overheads;
  // The loop runs on the worker pool, as the checks do: the caller's own wake-up is not ours.
  auto loop = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < count; ++i) {
      Platform::EchoRequest q;
      q.Target = asio::ip::make_address(target);
      auto started = Clock::now();
      auto r = co_await system->Icmp->EchoAsync(q, {});
      auto wall = Ms(Clock::now() - started);
      if (r.Status != Platform::EchoStatus::Reply || !r.RttMs) continue;
      rtts.push_back(*r.RttMs);
      // What the caller waited beyond the kernel-stamped round trip: socket set-up, wake-ups,
      // hand-over of the answer.
      overheads.push_back((wall - *r.RttMs) * 1000.0);
      co_await Util::Delay(std::chrono::milliseconds(10), {});
    }
  };
  Util::RunSync(loop());
  std::printf("replies %zu of %d\n", rtts.size(), count);
  std::printf("rtt_median %.4f ms\n", Median(rtts));
  std::printf("overhead_median %.1f us\n", Median(overheads));
  return rtts.empty() ? 1 : 0;
}

int PingStep(const std::vector<std::string>& targets) {
  auto system = MakeLinux();
  std::vector<Collectors::PingTarget> list;
  for (const auto& t : targets) list.push_back({t, "public", asio::ip::make_address(t)});
  auto started = Clock::now();
  auto results = Util::RunSync(Collectors::PingCollector::CollectAsync(system, list, {}));
  std::printf("ping_step %.1f ms\n", Ms(Clock::now() - started));
  for (const auto& r : results) std::printf("ping %s %d/%d\n", r.Target->c_str(), r.Received, r.Sent);
  return 0;
}

int Sweep(const std::string& target) {
  auto system = MakeLinux();
  auto started = Clock::now();
  auto r = Util::RunSync(Collectors::MtuSweepCollector::SweepAsync(system, target, asio::ip::make_address(target), {}));
  std::printf("sweep %.1f ms\n", Ms(Clock::now() - started));
  std::printf("sweep_path_mtu %d\n", r.PathMtu.value_or(0));
  return r.Status == "ok" ? 0 : 1;
}

int Traces(int count, const std::vector<std::string>& targets) {
  auto system = MakeLinux();
  double slowestAlone = 0;
  for (const auto& t : targets) {
    auto started = Clock::now();
    Util::RunSync(Collectors::TracerouteCollector::TraceAsync(system, t, asio::ip::make_address(t), {}));
    slowestAlone = std::max(slowestAlone, Ms(Clock::now() - started));
  }
  auto started = Clock::now();
  std::vector<std::future<Halvorn::Contracts::TracerouteResult>> runs;
  for (int i = 0; i < count; ++i) {
    const auto& t = targets[static_cast<std::size_t>(i) % targets.size()];
    runs.push_back(asio::co_spawn(Util::LoopExecutor(),
                                  Collectors::TracerouteCollector::TraceAsync(system, t, asio::ip::make_address(t), {}),
                                  asio::use_future));
  }
  for (auto& r : runs) r.get();
  std::printf("trace_slowest_alone %.1f ms\n", slowestAlone);
  std::printf("traces_at_once %.1f ms\n", Ms(Clock::now() - started));
  return 0;
}

// Runs ARGV from spawn to exit (what a check that runs the tool waits), its standard output
// into `out`.
double RunTool(const std::vector<std::string>& argv, std::string& out) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  posix_spawn_file_actions_addclose(&actions, pipeFds[1]);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto started = Clock::now();
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  out.clear();
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  if (rc == 0) ::waitpid(pid, &status, 0);
  double ms = Ms(Clock::now() - started);
  return rc == 0 ? ms : -1;
}

// Hops as TTL and address text, the tool's trimmed as the check trims.
std::vector<std::string> HopTexts(const std::vector<Halvorn::Contracts::TracerouteHop>& hops) {
  std::vector<std::string> out;
  for (const auto& h : hops) {
    int answers = 0;
    for (const auto& t : h.RttMs.value_or(std::vector<std::optional<double>>{})) answers += t.has_value();
    out.push_back(std::to_string(h.Ttl) + " " + h.Address.value_or("*") + " " + std::to_string(answers) + "/3");
  }
  return out;
}

void PrintStats(const char* name, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("%s_min %.1f ms\n%s_median %.1f ms\n%s_max %.1f ms\n", name, v.front(), name, Median(v), name,
              v.back());
}

int TraceVsTool(int runs, const std::string& target, const std::string& reset) {
  auto system = MakeLinux();
  auto address = asio::ip::make_address(target);
  std::vector<std::string> tool{address.is_v6() ? "traceroute6" : "traceroute", "-n", "-I", "-q", "3", "-w", "1",
                                "-m", "30", target};
  std::vector<std::string> ourHops, toolHops;
  auto ours = [&] {
    if (!reset.empty() && std::system(reset.c_str()) != 0) std::fprintf(stderr, "reset failed\n");
    auto started = Clock::now();
    auto r = Util::RunSync(Collectors::TracerouteCollector::TraceAsync(system, target, address, {}));
    double ms = Ms(Clock::now() - started);
    std::vector<Halvorn::Contracts::TracerouteHop> hops;
    for (const auto& h : r.Hops.value_or(std::vector<std::optional<Halvorn::Contracts::TracerouteHop>>{}))
      hops.push_back(*h);
    ourHops = HopTexts(hops);
    return ms;
  };
  auto theirs = [&] {
    if (!reset.empty() && std::system(reset.c_str()) != 0) std::fprintf(stderr, "reset failed\n");
    std::string out;
    double ms = RunTool(tool, out);
    auto hops = Parsing::TracerouteParser::Parse(out);
    std::optional<std::int32_t> reaching;
    for (const auto& h : hops)
      if (h.Address == address.to_string()) {
        reaching = h.Ttl;
        break;
      }
    toolHops = HopTexts(Collectors::TracerouteCollector::TrimHops(hops, reaching));
    return ms;
  };
  ours();  // warm-up: the engine's sockets, the tool's pages
  theirs();
  std::vector<double> oursMs, toolMs;
  bool sameHops = true;
  for (int i = 0; i < runs; ++i) {
    // Taking turns, each first every other run, so that neither always meets the quieter moment.
    if (i % 2 == 0) {
      oursMs.push_back(ours());
      toolMs.push_back(theirs());
    } else {
      toolMs.push_back(theirs());
      oursMs.push_back(ours());
    }
    if (ourHops != toolHops) {
      sameHops = false;
      std::printf("hops differ in run %d:\n", i + 1);
      for (const auto& h : ourHops) std::printf("  ours  %s\n", h.c_str());
      for (const auto& h : toolHops) std::printf("  tool  %s\n", h.c_str());
    }
  }
  std::printf("hops %zu, the same in every run: %s\n", ourHops.size(), sameHops ? "yes" : "no");
  for (const auto& h : ourHops)
    if (!h.ends_with(" 3/3")) std::printf("hop with a probe lost: %s\n", h.c_str());
  PrintStats("ours", oursMs);
  PrintStats("tool", toolMs);
  std::printf("ratio_median %.3f\n", Median(oursMs) / Median(toolMs));
  return sameHops ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() >= 3 && args[0] == "rtt") return Rtt(args[1], std::atoi(args[2].c_str()));
  if (args.size() >= 2 && args[0] == "ping-step") return PingStep({args.begin() + 1, args.end()});
  if (args.size() == 2 && args[0] == "sweep") return Sweep(args[1]);
  if (args.size() >= 3 && args[0] == "traces")
    return Traces(std::atoi(args[1].c_str()), {args.begin() + 2, args.end()});
  if ((args.size() == 3 || args.size() == 4) && args[0] == "trace-vs-tool")
    return TraceVsTool(std::atoi(args[1].c_str()), args[2], args.size() == 4 ? args[3] : "");
  std::fprintf(stderr,
               "usage: icmp_bench rtt TARGET COUNT | ping-step TARGET... | sweep TARGET | traces COUNT TARGET...\n"
               "       | trace-vs-tool RUNS TARGET [RESET]\n");
  return 2;
}
