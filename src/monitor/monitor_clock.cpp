#include "monitor/monitor_clock.h"

#include "util/async.h"

namespace Halvorn::Client::Monitoring {

namespace {

class SystemClock final : public MonitorClock {
 public:
  TimePoint Now() const override { return Util::SteadyClock()->Now(); }
  TimerId CallAt(TimePoint at, std::function<void()> fire) override {
    return Util::SteadyClock()->CallAt(at, std::move(fire));
  }
  void Cancel(TimerId id) override { Util::SteadyClock()->Cancel(id); }
  Contracts::Instant UtcNow() const override { return Contracts::Instant::UtcNow(); }

  asio::awaitable<void> SleepUntil(TimePoint deadline, Util::CancelToken cancel) override {
    cancel.ThrowIfCancellationRequested();
    const TimePoint now = Now();
    if (deadline <= now) co_return;
    // An entry in the one timer table, rounded up so that the wait never ends before its
    // deadline. The deadlines are absolute, so waits never add up drift.
    co_await Util::Delay(Util::SteadyClock(), std::chrono::ceil<std::chrono::milliseconds>(deadline - now), cancel);
  }
};

}  // namespace

std::shared_ptr<MonitorClock> SystemMonitorClock() { return std::make_shared<SystemClock>(); }

}  // namespace Halvorn::Client::Monitoring
