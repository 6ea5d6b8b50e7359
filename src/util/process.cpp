#include "util/process.h"

#include <atomic>

namespace Halvorn::Client::Util {

namespace Proc {

namespace {
std::string_view Flag(bool b) { return b ? "True" : "False"; }
}  // namespace

std::string Result::ToString() const {
  std::string s = "Result { ExitCode = ";
  s += std::to_string(ExitCode);
  s += ", StdOut = ";
  s += StdOut;
  s += ", StdErr = ";
  s += StdErr;
  s += ", TimedOut = ";
  s += Flag(TimedOut);
  s += ", Ok = ";
  s += Flag(Ok());
  s += " }";
  return s;
}

std::ostream& operator<<(std::ostream& os, const Result& result) { return os << result.ToString(); }

asio::awaitable<std::optional<Result>> RunAsync(std::string file, std::vector<std::string> args,
                                                std::chrono::milliseconds limit,
                                                CancelToken token) {
  co_return co_await CurrentProcessRunner().RunAsync(std::move(file), std::move(args), limit,
                                                     std::move(token));
}

asio::awaitable<std::optional<Result>> RunLinesAsync(std::string file,
                                                     std::vector<std::string> args,
                                                     std::optional<std::chrono::milliseconds> limit,
                                                     CancelToken token, LineHandler onLine) {
  co_return co_await CurrentProcessRunner().RunLinesAsync(
      std::move(file), std::move(args), limit, std::move(token), std::move(onLine));
}

}  // namespace Proc

namespace {
std::atomic<ProcessRunner*> g_override{nullptr};
}  // namespace

ProcessRunner& CurrentProcessRunner() {
  ProcessRunner* runner = g_override.load(std::memory_order_acquire);
  return runner ? *runner : SystemProcessRunner();
}

ScopedProcessRunner::ScopedProcessRunner(ProcessRunner& runner)
    : previous_(g_override.exchange(&runner, std::memory_order_acq_rel)) {}

ScopedProcessRunner::~ScopedProcessRunner() {
  g_override.store(previous_, std::memory_order_release);
}

}  // namespace Halvorn::Client::Util
