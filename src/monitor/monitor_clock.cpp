#include "monitor/monitor_clock.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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
    // A timer on the absolute deadline: waits never add up drift, and a second of the watch
    // wakes one thread, not a timer thread as well. It waits on a strand of the waiting
    // coroutine's executor, so that a cancellation and the timer's own expiry never meet on two
    // threads.
    asio::any_io_executor strand = asio::make_strand(co_await asio::this_coro::executor);
    co_await Util::RunOn(strand, WaitOnStrand(strand, deadline, cancel));
    cancel.ThrowIfCancellationRequested();
  }

 private:
  static asio::awaitable<void> WaitOnStrand(asio::any_io_executor strand, TimePoint deadline,
                                            Util::CancelToken cancel) {
    asio::steady_timer timer(strand, deadline);
    Util::CancelBridge bridge(cancel, strand);
    boost::system::error_code ignored;
    co_await timer.async_wait(
        asio::bind_cancellation_slot(bridge.Slot(), asio::redirect_error(asio::use_awaitable, ignored)));
  }
};

}  // namespace

std::shared_ptr<MonitorClock> SystemMonitorClock() { return std::make_shared<SystemClock>(); }

}  // namespace Halvorn::Client::Monitoring
