#include "monitor/monitor_clock.h"

#include "util/async.h"

namespace Halvorn::Client::Monitoring {

namespace {

class SystemClock final : public MonitorClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Contracts::Instant UtcNow() const override { return Contracts::Instant::UtcNow(); }
  asio::awaitable<void> SleepUntil(TimePoint deadline, Util::CancelToken cancel) override {
    cancel.ThrowIfCancellationRequested();
    // Each wait is measured from now to the absolute deadline, so waits never add up drift.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Now());
    if (left.count() > 0) co_await Util::Delay(left, cancel);
  }
};

}  // namespace

std::shared_ptr<MonitorClock> SystemMonitorClock() { return std::make_shared<SystemClock>(); }

}  // namespace Halvorn::Client::Monitoring
