// The pinger of the Linux program: the ICMP engine, one echo per second on absolute
// deadlines (start + n s), so that a day of echoes does not drift.
#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "monitor/monitor_pinger.h"
#include "platform/icmp_echo.h"
#include "platform/system.h"

namespace Halvorn::Client::Monitoring {

namespace {

using namespace std::chrono_literals;

// An answer counts until the settled window has passed its sample.
constexpr auto EchoLimit = 2000ms;
// Echoes of one target in flight at once; an engine that stops answering its limit must
// not pile up a day of waits.
constexpr int MaxInFlight = 4;

struct EngineState {
  std::atomic<int> InFlight{0};
  std::atomic<bool> NoSocket{false};
};

asio::awaitable<void> EchoOnce(std::shared_ptr<Platform::IcmpEcho> icmp, asio::ip::address address, std::int32_t sample,
                               std::shared_ptr<Recorder> recorder, std::shared_ptr<EngineState> state,
                               Util::CancelToken cancel) {
  try {
    Platform::EchoRequest request;
    request.Target = address;
    request.Limit = EchoLimit;
    const auto result = co_await icmp->EchoAsync(std::move(request), cancel);
    if (result.Status == Platform::EchoStatus::Reply && result.RttMs)
      recorder->Record(sample, *result.RttMs);
    else if (result.Status == Platform::EchoStatus::NotPermitted && sample == 0)
      state->NoSocket = true;
  } catch (...) {
    // A failed echo is a lost sample.
  }
  --state->InFlight;
}

class EnginePinger final : public Pinger {
 public:
  EnginePinger(std::shared_ptr<const Platform::System> system, std::shared_ptr<MonitorClock> clock)
      : system_(std::move(system)), clock_(std::move(clock)) {}

  asio::awaitable<void> RunAsync(asio::ip::address address, std::shared_ptr<Recorder> recorder,
                                 std::chrono::milliseconds limit, Util::CancelToken cancel) override {
    std::shared_ptr<Platform::IcmpEcho> icmp = system_ ? system_->Icmp : nullptr;
    if (!icmp || cancel.IsCancellationRequested()) {
      recorder->MarkNotStarted();
      co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<EngineState>();
    const auto started = clock_->Now();
    const auto end = started + limit;
    recorder->MarkStarted(started);
    for (std::int64_t sample = 0; sample < recorder->Capacity();) {
      const auto due = started + std::chrono::seconds(sample);
      if (due >= end) break;
      try {
        co_await clock_->SleepUntil(due, cancel);
      } catch (...) {
        break;  // the watch ended
      }
      if (state->NoSocket) {
        // No ICMP socket may be opened: nothing was ever sent.
        recorder->MarkNotStarted();
        break;
      }
      if (state->InFlight < MaxInFlight) {
        ++state->InFlight;
        auto echo = EchoOnce(icmp, address, static_cast<std::int32_t>(sample), recorder, state, cancel);
        asio::co_spawn(executor, std::move(echo), asio::detached);
      }
      // After a stall (a suspended computer) the missed seconds are lost, not sent in a burst.
      const auto behind = std::chrono::floor<std::chrono::seconds>(clock_->Now() - started).count();
      sample = std::max(sample + 1, static_cast<std::int64_t>(behind));
    }
  }

 private:
  std::shared_ptr<const Platform::System> system_;
  std::shared_ptr<MonitorClock> clock_;
};

}  // namespace

std::shared_ptr<Pinger> MakeEnginePinger(std::shared_ptr<const Platform::System> system,
                                         std::shared_ptr<MonitorClock> clock) {
  return std::make_shared<EnginePinger>(std::move(system), std::move(clock));
}

}  // namespace Halvorn::Client::Monitoring
