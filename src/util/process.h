#pragma once
// Runs one system tool as a child process under a time limit.
//
// The tool is started directly from an argument vector (no shell) in a process group of
// its own, with standard input on /dev/null and both outputs drained concurrently. On
// time-out or cancellation the tool's whole tree is killed (also descendants that left its
// group) and the child reaped; after a normal exit whatever the tool left running is killed
// too. No value (not an error) when the tool cannot be started. Output is returned as valid
// UTF-8.
//
// The checks reach the runner through the ProcessRunner seam handed to them in
// Platform::System (System.Processes), so a test hands a check a fake that returns captured
// output (the macOS branch of a check is tested on Linux that way). Proc::RunAsync and
// Proc::RunLinesAsync are the real runner itself.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "util/awaitable.h"
#include "util/cancel.h"
#include "util/clock.h"

namespace Halvorn::Client::Util {

namespace Proc {

struct Result {
  int ExitCode = 0;       // the tool's exit code; -1 when the run was cut off
  std::string StdOut;     // all of standard output (valid UTF-8); empty when not collected
  std::string StdErr;     // the same for standard error
  bool TimedOut = false;  // the wait was cancelled (limit or caller) and the tool killed

  bool Ok() const { return !TimedOut && ExitCode == 0; }
  bool operator==(const Result&) const = default;
  // "Result { ExitCode = 0, StdOut = ..., StdErr = ..., TimedOut = False, Ok = True }"
  std::string ToString() const;
};
std::ostream& operator<<(std::ostream& os, const Result& result);

// A tool killed by a signal reports 128 + the signal number, as shells do.
inline constexpr int SignalExitBase = 128;
// Each stream keeps at most this much; the rest is read and dropped so the tool never
// blocks on a full pipe.
inline constexpr std::size_t MaxCapturedBytes = 32u << 20;
// The streaming variant hands over lines of at most this many bytes (longer ones are
// split).
inline constexpr std::size_t MaxLineBytes = 64u << 10;
// How long each output read may take to finish after the tool has exited.
inline constexpr std::chrono::milliseconds CollectGrace{2000};

// Called for each line of standard output (without its line end, valid UTF-8). Calls for
// one run never overlap, and none comes after the run's awaitable has completed.
using LineHandler = std::function<void(std::string_view line)>;

// Runs `file` (an absolute path) with `args` (argv[1..]) and waits at most `limit` for it
// to exit. The caller's cancellation is handled like the limit (killed, TimedOut set).
asio::awaitable<std::optional<Result>> RunAsync(std::string file, std::vector<std::string> args,
                                                std::chrono::milliseconds limit, CancelToken token);

// The streaming variant for long-running tools (the monitor's pings): standard output is
// handed to `onLine` line by line as it comes; the result's StdOut stays empty. Without a
// limit the tool runs until it exits or `token` is cancelled (then it is killed and
// TimedOut is set).
asio::awaitable<std::optional<Result>> RunLinesAsync(std::string file, std::vector<std::string> args,
                                                     std::optional<std::chrono::milliseconds> limit, CancelToken token,
                                                     LineHandler onLine);

// For a process about to end without waiting for its runs: by a signal, which the tools (in
// groups of their own) would not get, or from main, which does not wait for abandoned work.
// Kills the trees of every tool running now and refuses to start any more. Returns once the
// kills have been sent; the runs in progress then see their tools end. Any thread.
void EndAllRuns();

}  // namespace Proc

// The seam behind Proc: the real runner spawns processes, a test's fake answers from
// captured output.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual asio::awaitable<std::optional<Proc::Result>> RunAsync(std::string file, std::vector<std::string> args,
                                                                std::chrono::milliseconds limit, CancelToken token) = 0;
  virtual asio::awaitable<std::optional<Proc::Result>> RunLinesAsync(std::string file, std::vector<std::string> args,
                                                                     std::optional<std::chrono::milliseconds> limit,
                                                                     CancelToken token, Proc::LineHandler onLine) = 0;
};

// The real runner (posix_spawn in a new process group, the tool's tree killed at its end), its
// limits on the steady clock; and one whose limits and waits run on `clock`.
ProcessRunner& SystemProcessRunner();
std::shared_ptr<ProcessRunner> MakeProcessRunner(std::shared_ptr<Clock> clock);

}  // namespace Halvorn::Client::Util
