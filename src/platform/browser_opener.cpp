#include "platform/browser_opener.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "util/url.h"
#include "util/async.h"

extern char** environ;

namespace Halvorn::Client::Platform {

bool IsOpenableUrl(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  auto parsed = Util::ParseOptionUrl(url);
  return parsed && parsed->IsHttp();
}

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

std::optional<std::vector<std::string>> BrowserCommand(std::string_view url, bool macos, bool hasDisplay) {
  if (!IsOpenableUrl(url)) return std::nullopt;
  if (macos) return std::vector<std::string>{"/usr/bin/open", std::string(url)};
  if (!hasDisplay) return std::nullopt;
  return std::vector<std::string>{"xdg-open", std::string(url)};
}

namespace {

// Fire and forget. Not through the process runner: that one waits for the tool and kills its
// group at the time limit, and xdg-open may stay until the browser it started is closed.
// Its own process group (Ctrl+C in the terminal is ours, not the browser's), standard
// streams on /dev/null so a chatty browser cannot scribble over the console or die of a
// closed pipe once we have exited; the child is reaped in the background when it ends.
void Launch(const std::vector<std::string>& command) {
  std::vector<char*> argv;
  for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return;
  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return;
  }
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  // The browser outlives us: it gets no descriptor of ours beyond those three.
  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
#endif
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = 0;
  const char* program = argv.front();
  // Only xdg-open is looked up on PATH; /usr/bin/open is given by its full path.
  int rc = program[0] == '/' ? posix_spawn(&pid, program, &actions, &attr, argv.data(), environ)
                             : posix_spawnp(&pid, program, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return;
  try {
    // The loop owns the wait; its end lets go of it at once (the reaping thread runs on).
    Util::Spawn(Util::CancelToken::None(), [pid](Util::CancelToken token) {
      return Util::Offload([pid] { waitpid(pid, nullptr, 0); }, std::move(token));
    });
  } catch (...) {
    // Not reaped: it stays a zombie until this process ends, which is harmless.
  }
}

class SystemBrowser final : public BrowserOpener {
 public:
  SystemBrowser(bool macos, BrowserLauncher launch) : macos_(macos), launch_(std::move(launch)) {}
  void Open(std::string_view url) override {
    auto command = BrowserCommand(url, macos_, macos_ || HasDisplay());
    if (command) launch_(*command);
  }

 private:
  bool macos_;
  BrowserLauncher launch_;
};

}  // namespace

std::shared_ptr<BrowserOpener> MakeSystemBrowserOpener(bool macos, BrowserLauncher launch) {
  if (!launch) launch = Launch;
  return std::make_shared<SystemBrowser>(macos, std::move(launch));
}

}  // namespace Halvorn::Client::Platform
