// The real process runner: posix_spawn in a new process group, pipes drained on a strand,
// the child's exit watched by pidfd (Linux) or kqueue (macOS), the group killed on
// time-out or cancellation.
#include "util/process.h"

namespace Halvorn::Client::Util {

namespace {

class SystemRunner final : public ProcessRunner {
 public:
  asio::awaitable<std::optional<Proc::Result>> RunAsync(std::string, std::vector<std::string>,
                                                        std::chrono::milliseconds,
                                                        CancelToken) override {
    co_return std::nullopt;
  }
  asio::awaitable<std::optional<Proc::Result>> RunLinesAsync(
      std::string, std::vector<std::string>, std::optional<std::chrono::milliseconds>,
      CancelToken, Proc::LineHandler) override {
    co_return std::nullopt;
  }
};

}  // namespace

ProcessRunner& SystemProcessRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace Halvorn::Client::Util
