// Not built yet: nothing was measured under load, which the test reports as too few samples.
#include "collectors/bufferbloat_collector.h"
#include "api/start_info.h"
#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<Contracts::BufferbloatResult> BufferbloatCollector::RunAsync(std::shared_ptr<const Platform::System>,
                                                                             std::shared_ptr<Api::CheckApi>, std::string,
                                                                             Api::StartInfo, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  throw LoadTestFailed("too few latency samples under load");
  co_return Contracts::BufferbloatResult{};
}

}  // namespace Halvorn::Client::Collectors
