/*
 * Renders a run's result as text and forwards the free run functions to the process-wide
 * SystemProcessRunner, so callers of these functions bypass whatever ProcessRunner they were
 * handed.
 */
#include "util/process.h"

namespace Halvorn::Client::Util {

namespace Proc {

namespace {
std::string_view Flag(bool b) { return b ? "True" : "False"; }
}  // namespace

std::string Result::ToString() const {
  std::string s = "Result { ExitCode = ";
  s += std::to_string(ExitCode);
  s += ", StdOut = ";
  // Both captured texts go in whole and unescaped, so the string can span many lines.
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
                                                std::chrono::milliseconds limit, CancelToken token) {
  // The awaitable is lazy: nothing is spawned until the caller awaits it, and the by-value
  // parameters live in the coroutine frame until they are moved on.
  co_return co_await SystemProcessRunner().RunAsync(std::move(file), std::move(args), limit, std::move(token));
}

asio::awaitable<std::optional<Result>> RunLinesAsync(std::string file, std::vector<std::string> args,
                                                     std::optional<std::chrono::milliseconds> limit, CancelToken token,
                                                     LineHandler onLine) {
  co_return co_await SystemProcessRunner().RunLinesAsync(std::move(file), std::move(args), limit, std::move(token),
                                                         std::move(onLine));
}

}  // namespace Proc

}  // namespace Halvorn::Client::Util
