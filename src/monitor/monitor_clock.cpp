#include "monitor/monitor_clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/async.h"

namespace Halvorn::Client::Monitoring {

namespace {

class SystemClock final : public MonitorClock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  Contracts::Instant UtcNow() const override { return Contracts::Instant::UtcNow(); }
  asio::awaitable<void> SleepUntil(TimePoint deadline, Util::CancelToken cancel) override {
    cancel.ThrowIfCancellationRequested();
    if (deadline <= Now()) co_return;
    // A timer of the waiting coroutine's own executor on the absolute deadline: waits never
    // add up drift, and a second of the watch wakes one thread, not a timer thread as well.
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadline);
    Util::CancelBridge bridge(cancel, executor);
    boost::system::error_code ignored;
    co_await timer.async_wait(
        asio::bind_cancellation_slot(bridge.Slot(), asio::redirect_error(asio::use_awaitable, ignored)));
    cancel.ThrowIfCancellationRequested();
  }
};

}  // namespace

std::shared_ptr<MonitorClock> SystemMonitorClock() { return std::make_shared<SystemClock>(); }

}  // namespace Halvorn::Client::Monitoring
