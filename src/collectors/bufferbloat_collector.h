#pragma once
// Speed and bufferbloat test against the check server.
#include <memory>
#include <stdexcept>
#include <string>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Api {
class CheckApi;
struct StartInfo;
}  // namespace Halvorn::Client::Api

namespace Halvorn::Client::Collectors {

// A load test that could not produce a grade; its message is shown in the speed step.
class LoadTestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BufferbloatCollector {
  // Errors are not turned into results: refusals, HTTP failures and LoadTestFailed reach the caller.
  // The client and the session are held by the run (by shared ownership and by value): the
  // step may abandon it at its limit.
  static asio::awaitable<Contracts::BufferbloatResult> RunAsync(std::shared_ptr<const Platform::System> system,
                                                                std::shared_ptr<Api::CheckApi> api, std::string server,
                                                                Api::StartInfo session, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
