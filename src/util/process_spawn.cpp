// The real process runner: posix_spawn in a new process group with a tag of its own in the
// environment, both pipes drained on the loop, the child's exit watched by pidfd
// (Linux) or kqueue (macOS) without reaping it, the whole tree killed on time-out or
// cancellation and, after a normal exit, before the reap (process_tree.h).
//
// Keeping the exited child unreaped (a zombie) until the tree has been killed means the
// process-group id cannot be reused by an unrelated process while we signal it.
#include "util/process.h"
#include "util/unique_fd.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <sys/event.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async.h"
#include "util/process_internal.h"
#include "util/process_tree.h"
#include "util/text.h"

extern char** environ;

namespace Halvorn::Client::Util {

namespace {

// The loop: the pipes, the exit watch and their cancellations all run there.
using Loop = asio::any_io_executor;
using namespace std::chrono_literals;

std::atomic<bool> g_pollExit{false};

struct PipePair {
  UniqueFd read, write;
};

bool MakePipe(PipePair& p) {
  int fds[2];
#ifdef __APPLE__
  // No pipe2 here; the spawn uses POSIX_SPAWN_CLOEXEC_DEFAULT, so a descriptor that
  // another thread's spawn catches before FD_CLOEXEC is set is still not inherited.
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
  p.read = UniqueFd(fds[0]);
  p.write = UniqueFd(fds[1]);
  return true;
}

struct SpawnAttr {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnAttr() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttr() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

struct Spawned {
  pid_t pid;
  std::string tag;
  UniqueFd out, err;
};

// The tools running now, so that a process ending by a signal can kill their trees first. A
// start and the end of all starts exclude each other: no tool can slip in between. Starts
// happen on the loop; the end of all starts also comes from main once the loop has ended,
// hence the lock.
struct LiveTools {
  std::mutex mutex;
  bool ending = false;  // no more starts
  std::unordered_map<pid_t, std::string> tags;
};

LiveTools& Live() {
  static LiveTools live;
  return live;
}

void Forget(pid_t pid) {
  LiveTools& live = Live();
  std::lock_guard lock(live.mutex);
  live.tags.erase(pid);
}

// Our environment plus the run's tag, which everything the tool starts inherits.
std::vector<char*> TaggedEnvironment(std::string& tag) {
  std::vector<char*> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.push_back(*e);
  env.push_back(tag.data());
  env.push_back(nullptr);
  return env;
}

std::optional<Spawned> Spawn(const std::string& file, const std::vector<std::string>& args) {
  PipePair out, err;
  if (!MakePipe(out) || !MakePipe(err)) return std::nullopt;

  SpawnAttr sa;
  // Standard input is closed at once: the tool reads end of input immediately.
  if (posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      posix_spawn_file_actions_adddup2(&sa.actions, out.write.Get(), 1) != 0 ||
      posix_spawn_file_actions_adddup2(&sa.actions, err.write.Get(), 2) != 0)
    return std::nullopt;
#if defined(__GLIBC__) && defined(__GLIBC_PREREQ)
#if __GLIBC_PREREQ(2, 34)
  // The tool gets standard input, output and error, nothing else: a descriptor another thread
  // opened without close-on-exec (a file stream) would otherwise stay open in the tool, and a
  // script being written would then refuse to run ("text file busy").
  if (posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3) != 0) return std::nullopt;
#endif
#endif

  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  posix_spawnattr_setflags(&sa.attr, flags);
  // A group of its own: the terminal's Ctrl+C reaches only us, and a time-out can kill
  // the tool together with everything it started.
  posix_spawnattr_setpgroup(&sa.attr, 0);
  // Worker threads block every signal; the tool must start with none blocked.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  // We ignore SIGPIPE; an ignored signal would survive exec.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&sa.attr, &defaults);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(file.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::string tag = detail::NewToolTag();
  std::vector<char*> env = TaggedEnvironment(tag);

  LiveTools& live = Live();
  std::lock_guard lock(live.mutex);
  if (live.ending) return std::nullopt;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, file.c_str(), &sa.actions, &sa.attr, argv.data(), env.data());
  if (rc != 0 || pid <= 0) return std::nullopt;
  live.tags.emplace(pid, tag);
  return Spawned{pid, std::move(tag), std::move(out.read), std::move(err.read)};
}

// Owns the child until it is reaped. Destroying it kills the tool's tree and reaps the
// child on every path, also when an error passes through: none of the tool's descendants
// outlives its run.
class Child {
 public:
  Child(pid_t pid, std::string tag) : pid_(pid), tag_(std::move(tag)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    KillTree();
    Forget(pid_);
    Reap();
  }

  pid_t Pid() const { return pid_; }

  void KillTree() {
    if (!reaped_) detail::KillToolTree(pid_, tag_);  // failures (already gone) are ignored
  }

  // Exited (a zombie) but not reaped yet?
  bool HasExited() const {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
    return info.si_pid != 0;
  }

  // The exit code of an exited child, without reaping it.
  std::optional<int> ExitCode() const {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
      return std::nullopt;
    if (info.si_code == CLD_EXITED) return info.si_status;
    return Proc::SignalExitBase + info.si_status;
  }

  void Reap() {
    if (reaped_) return;
    reaped_ = true;
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      // Killed but not gone yet (stuck in the kernel): reap it off the pool.
      pid_t pid = pid_;
      detail::SubmitBlocking(detail::Job([pid] {
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
      }));
    }
  }

 private:
  pid_t pid_;
  std::string tag_;
  bool reaped_ = false;
};

// A descriptor that becomes readable when the child exits (it stays unreaped), or -1.
int OpenExitDescriptor(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#elif defined(__APPLE__)
  int fd = ::kqueue();
  if (fd >= 0) {
    struct kevent change;
    EV_SET(&change, pid, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    // ESRCH: already gone; the watch sees that through waitid before it waits.
    if (::kevent(fd, &change, 1, nullptr, 0, nullptr) != 0 && errno != ESRCH) {
      ::close(fd);
      fd = -1;
    }
  }
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// Waits for the child's exit without reaping it: a pidfd on Linux, kqueue on macOS, a
// short poll elsewhere (or when the kernel has no pidfd).
class ExitWatch {
 public:
  ExitWatch(Loop loop, Child& child) : loop_(loop), child_(child) {
    int fd = g_pollExit.load() ? -1 : OpenExitDescriptor(child.Pid());
    if (fd >= 0) {
      descriptor_ = std::make_shared<asio::posix::stream_descriptor>(loop_, fd);
    } else {
      timer_ = std::make_shared<asio::steady_timer>(loop_);
    }
  }

  ~ExitWatch() {
    boost::system::error_code ignored;
    if (descriptor_) descriptor_->close(ignored);
  }

  // True when the child has exited; false when `token` was cancelled first.
  asio::awaitable<bool> Wait(CancelToken token) {
    std::weak_ptr<asio::posix::stream_descriptor> d = descriptor_;
    std::weak_ptr<asio::steady_timer> t = timer_;
    auto registration = token.Register([loop = loop_, d, t] {
      asio::post(loop, [d, t] {
        if (auto desc = d.lock()) desc->cancel();
        if (auto timer = t.lock()) timer->cancel();
      });
    });
    for (;;) {
      if (child_.HasExited()) co_return true;
      if (token.IsCancellationRequested()) co_return false;
      // The coroutine's own handler goes straight to the wait, so the exit resumes it
      // without another hop through the pool.
      auto completion = asio::as_tuple(asio::use_awaitable);
      co_await asio::async_initiate<decltype(completion), void(boost::system::error_code)>(
          [this](auto handler) {
            if (descriptor_) {
              descriptor_->async_wait(asio::posix::stream_descriptor::wait_read, std::move(handler));
              // The reactor reports readiness as an edge; an exit that happened before
              // the wait was queued would be missed, so look once more now.
              if (child_.HasExited()) descriptor_->cancel();
            } else {
              timer_->expires_after(20ms);
              timer_->async_wait(std::move(handler));
            }
          },
          completion);
    }
  }

 private:
  Loop loop_;
  Child& child_;
  std::shared_ptr<asio::posix::stream_descriptor> descriptor_;
  std::shared_ptr<asio::steady_timer> timer_;
};

struct Reader;
void ReadMore(std::shared_ptr<Reader> reader);

// One output pipe, read to its end on the loop.
struct Reader {
  Reader(Loop loop, int fd, Proc::LineHandler handler) : pipe(loop, fd), onLine(std::move(handler)) {}

  asio::posix::stream_descriptor pipe;
  Proc::LineHandler onLine;  // streaming: lines go here instead of `data`
  std::string data;
  std::string partial;
  bool done = false;
  bool failed = false;
  bool closed = false;     // the run has returned: no more line callbacks
  bool cancelled = false;  // the caller's token fired: the text is not used
  asio::steady_timer* waiter = nullptr;
  std::vector<char> buffer;
  CancelRegistration registration;

  void Emit(std::string_view line) {
    if (closed || !onLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    try {
      onLine(ToValidUtf8(line));
    } catch (...) {
      // A failing consumer must not stop the draining (the tool would block).
    }
  }

  void Take(std::string_view chunk) {
    if (!onLine) {
      std::size_t room = Proc::MaxCapturedBytes - std::min(Proc::MaxCapturedBytes, data.size());
      data.append(chunk.substr(0, std::min(room, chunk.size())));
      return;
    }
    while (!chunk.empty()) {
      std::size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        partial.append(chunk);
        while (partial.size() >= Proc::MaxLineBytes) {
          Emit(std::string_view(partial).substr(0, Proc::MaxLineBytes));
          partial.erase(0, Proc::MaxLineBytes);
        }
        return;
      }
      partial.append(chunk.substr(0, lf));
      std::string line = std::move(partial);
      partial.clear();
      if (line.size() > Proc::MaxLineBytes) {
        std::string_view rest = line;
        while (rest.size() > Proc::MaxLineBytes) {
          Emit(rest.substr(0, Proc::MaxLineBytes));
          rest.remove_prefix(Proc::MaxLineBytes);
        }
        Emit(rest);
      } else {
        Emit(line);
      }
      chunk.remove_prefix(lf + 1);
    }
  }

  void Finish(bool ok) {
    if (done) return;
    if (ok && !partial.empty()) {
      Emit(partial);
      partial.clear();
    }
    done = true;
    failed = !ok;
    registration.Reset();
    boost::system::error_code ignored;
    pipe.close(ignored);
    if (waiter) waiter->cancel();
  }
};

// Reads under the caller's token (not the time limit), so a tool never blocks on a
// full pipe while we wait for its exit. Plain completion handlers on the loop: each
// read starts at once (a speculative read first) and its completion runs without another
// hop through the pool.
void StartDrain(const std::shared_ptr<Reader>& reader, const CancelToken& token) {
  auto loop = reader->pipe.get_executor();
  std::weak_ptr<Reader> weak = reader;
  reader->registration = token.Register([loop, weak] {
    asio::post(loop, [weak] {
      if (auto r = weak.lock()) {
        r->cancelled = true;
        boost::system::error_code ignored;
        r->pipe.cancel(ignored);
      }
    });
  });
  reader->buffer.resize(16 * 1024);
  ReadMore(reader);
}

void ReadMore(std::shared_ptr<Reader> reader) {
  if (reader->cancelled) {
    reader->Finish(false);
    return;
  }
  auto& pipe = reader->pipe;
  auto buffer = asio::buffer(reader->buffer);  // before `reader` moves into the handler
  pipe.async_read_some(buffer,
                       [reader = std::move(reader)](const boost::system::error_code& ec, std::size_t n) mutable {
                         if (reader->done) return;  // closed by the run meanwhile
                         if (n > 0) reader->Take(std::string_view(reader->buffer.data(), n));
                         if (ec) {
                           reader->Finish(ec == asio::error::eof && !reader->cancelled);
                           return;
                         }
                         ReadMore(std::move(reader));
                       });
}

// Gives a read up to `grace` more (on `clock`) to finish; the text, or empty when it did not
// finish, failed or was cancelled.
asio::awaitable<std::string> Collect(std::shared_ptr<Reader> reader, Loop loop, std::chrono::milliseconds grace,
                                     bool& finished, const std::shared_ptr<Clock>& clock) {
  if (!reader->done) {
    // The timer only wakes the wait: the reader's end or the grace on the clock cancels it.
    asio::steady_timer timer(loop);
    timer.expires_at(asio::steady_timer::time_point::max());
    reader->waiter = &timer;
    auto waiting = std::make_shared<bool>(true);
    const Clock::TimerId graceTimer = clock->CallAt(clock->After(grace), [loop, waiting, reader] {
      asio::post(loop, [waiting, reader] {
        if (*waiting && reader->waiter) reader->waiter->cancel();
      });
    });
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    *waiting = false;
    clock->Cancel(graceTimer);
    reader->waiter = nullptr;
  }
  finished = reader->done;
  if (!reader->done) {
    reader->closed = true;
    reader->Finish(false);
  }
  if (reader->failed) co_return std::string();
  co_return ToValidUtf8(reader->data);
}

asio::awaitable<std::optional<Proc::Result>> RunOnLoop(std::string file, std::vector<std::string> args,
                                                       std::optional<std::chrono::milliseconds> limit,
                                                       CancelToken token, Proc::LineHandler onLine,
                                                       std::shared_ptr<Clock> clock) {
  Loop loop = co_await asio::this_coro::executor;
  std::optional<Spawned> spawned = Spawn(file, args);
  if (!spawned) co_return std::nullopt;

  Child child(spawned->pid, std::move(spawned->tag));
  auto out = std::make_shared<Reader>(loop, spawned->out.Release(), std::move(onLine));
  auto err = std::make_shared<Reader>(loop, spawned->err.Release(), nullptr);
  StartDrain(out, token);
  StartDrain(err, token);

  struct CloseReaders {
    std::shared_ptr<Reader> a, b;
    ~CloseReaders() {
      for (auto* r : {a.get(), b.get()}) {
        r->closed = true;
        if (!r->done) r->Finish(false);
      }
    }
  } closeReaders{out, err};

  bool timedOut = false;
  {
    CancelSource linked = limit ? LimitedSource(token, *limit, clock) : CancelSource(token);
    ExitWatch watch(loop, child);
    if (!co_await watch.Wait(linked.Token())) {
      timedOut = true;
      child.KillTree();
      // SIGKILL cannot be refused; wait (bounded) for the child to die so its pipes close.
      CancelSource bound = LimitedSource(CancelToken{}, 5s, clock);
      co_await watch.Wait(bound.Token());
    }
  }

  Proc::Result result;
  result.TimedOut = timedOut;
  result.ExitCode = timedOut ? -1 : child.ExitCode().value_or(-1);

  bool outFinished = true, errFinished = true;
  std::string stdOut = co_await Collect(out, loop, Proc::CollectGrace, outFinished, clock);
  // A descendant still holds the pipe after the tool exited: end the whole tree so the
  // other stream is not held up too.
  if (!outFinished) child.KillTree();
  std::string stdErr = co_await Collect(err, loop, Proc::CollectGrace, errFinished, clock);
  result.StdOut = std::move(stdOut);
  result.StdErr = std::move(stdErr);
  co_return result;  // ~Child kills what is left of the tree and reaps the tool
}

class SystemRunner final : public ProcessRunner {
 public:
  explicit SystemRunner(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : SteadyClock()) {}

  asio::awaitable<std::optional<Proc::Result>> RunAsync(std::string file, std::vector<std::string> args,
                                                        std::chrono::milliseconds limit, CancelToken token) override {
    co_return co_await RunOnLoop(std::move(file), std::move(args), limit, std::move(token), nullptr, clock_);
  }

  asio::awaitable<std::optional<Proc::Result>> RunLinesAsync(std::string file, std::vector<std::string> args,
                                                             std::optional<std::chrono::milliseconds> limit,
                                                             CancelToken token, Proc::LineHandler onLine) override {
    if (!onLine) onLine = [](std::string_view) {};
    co_return co_await RunOnLoop(std::move(file), std::move(args), limit, std::move(token), std::move(onLine),
                                 clock_);
  }

 private:
  std::shared_ptr<Clock> clock_;
};

}  // namespace

void detail::UsePollingExitWatch(bool polling) { g_pollExit.store(polling); }

void detail::AcceptStartsAgain() {
  LiveTools& live = Live();
  std::lock_guard lock(live.mutex);
  live.ending = false;
}

void Proc::EndAllRuns() {
  LiveTools& live = Live();
  std::lock_guard lock(live.mutex);
  live.ending = true;
  // Each tool is unreaped while it is listed (its run forgets it before the reap), so its pid
  // and group still name it.
  for (const auto& [pid, tag] : live.tags) detail::KillToolTree(pid, tag);
}

ProcessRunner& SystemProcessRunner() {
  static SystemRunner runner(nullptr);
  return runner;
}

std::shared_ptr<ProcessRunner> MakeProcessRunner(std::shared_ptr<Clock> clock) {
  return std::make_shared<SystemRunner>(std::move(clock));
}

}  // namespace Halvorn::Client::Util
