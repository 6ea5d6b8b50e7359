// Not built yet: the watch records nothing; it starts and ends at once.
#include "contract/report.h"
#include "monitor/monitor_mode.h"
#include "util/cancel.h"

namespace Halvorn::Client::Monitoring {

asio::awaitable<Contracts::MonitorResult> MonitorMode::RunAsync(std::shared_ptr<const Platform::System>,
                                                                std::chrono::seconds, WatchServers, ConsoleUi::Ui&,
                                                                Util::CancelToken, Util::CancelToken run) {
  run.ThrowIfCancellationRequested();
  Contracts::MonitorResult r;
  r.StartedUtc = Contracts::Instant::UtcNow();
  r.EndedUtc = r.StartedUtc;
  r.IntervalMs = 1000;
  co_return r;
}

}  // namespace Halvorn::Client::Monitoring
