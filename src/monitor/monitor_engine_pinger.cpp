// The pinger of the Linux program: the ICMP engine. One timer entry a second sends the
// echoes of every target, on absolute deadlines (start + n s) so that a day of echoes does
// not drift. An echo needs no coroutine of its own: the engine's callback records its answer.
// The timer entries and the callbacks all run on the loop, so the run needs no lock.
#include "monitor/monitor_pinger.h"
#include "platform/icmp_echo.h"
#include "platform/system.h"
#include "util/async.h"

namespace Halvorn::Client::Monitoring {

namespace {

using namespace std::chrono_literals;

// An answer counts until the settled window has passed its sample.
constexpr auto EchoLimit = 2000ms;
// Echoes of one target in flight at once; an engine that stops answering its limit must
// not pile up a day of waits.
constexpr int MaxInFlight = 4;

struct Target {
  asio::ip::address Address;
  std::shared_ptr<Recorder> Answers;
  int InFlight = 0;
  bool NoSocket = false;
  bool Stopped = false;
};

// One watch's echoes: a chain of timer entries, each sending one second's echoes and setting
// the next.
class EchoRun : public std::enable_shared_from_this<EchoRun> {
 public:
  EchoRun(std::shared_ptr<Platform::IcmpEcho> icmp, std::shared_ptr<Platform::Clock> clock,
          std::vector<std::shared_ptr<Target>> targets, Platform::Clock::TimePoint started,
          Platform::Clock::TimePoint end, std::int64_t capacity, Util::CancelToken cancel)
      : icmp_(std::move(icmp)),
        clock_(std::move(clock)),
        targets_(std::move(targets)),
        started_(started),
        end_(end),
        capacity_(capacity),
        cancel_(std::move(cancel)) {}

  // Set when no echo is due any more (the limit, or no target left that can be pinged).
  const Util::Event Ended;

  void Tick(std::int64_t sample) {
    if (stopped_) return;
    // After a stall (a suspended computer) the missed seconds are lost, not sent in a burst.
    const auto behind = std::chrono::floor<std::chrono::seconds>(clock_->Now() - started_).count();
    const std::int64_t next = std::max(sample + 1, static_cast<std::int64_t>(behind));
    bool pinging = false;
    for (const auto& t : targets_) {
      if (t->Stopped) continue;
      if (t->NoSocket) {
        // No ICMP socket may be opened: nothing was ever sent.
        t->Answers->MarkNotStarted();
        t->Stopped = true;
        continue;
      }
      pinging = true;
    }
    // The next second's entry first: this second's limits then come after it in the timer
    // table and never re-arm its timer.
    const auto due = started_ + std::chrono::seconds(next);
    if (pinging && next < capacity_ && due < end_) {
      std::weak_ptr<EchoRun> self = weak_from_this();
      timer_ = clock_->CallAt(due, [self, next] {
        if (auto run = self.lock()) run->Tick(next);
      });
    } else {
      stopped_ = true;
      Ended.Set();
    }
    for (const auto& t : targets_)
      if (!t->Stopped) Send(t, static_cast<std::int32_t>(sample));
  }

  void Stop() {
    stopped_ = true;
    if (timer_ != 0) clock_->Cancel(timer_);
  }

 private:
  void Send(const std::shared_ptr<Target>& target, std::int32_t sample) {
    if (target->InFlight >= MaxInFlight) return;
    ++target->InFlight;
    Platform::EchoRequest request;
    request.Target = target->Address;
    request.Limit = EchoLimit;
    icmp_->StartEcho(std::move(request), cancel_, [target, sample](std::optional<Platform::EchoResult> r) {
      if (r && r->Status == Platform::EchoStatus::Reply && r->RttMs)
        target->Answers->Record(sample, *r->RttMs);
      else if (r && r->Status == Platform::EchoStatus::NotPermitted && sample == 0)
        target->NoSocket = true;
      // Anything else is a lost sample.
      --target->InFlight;
    });
  }

  const std::shared_ptr<Platform::IcmpEcho> icmp_;
  const std::shared_ptr<Platform::Clock> clock_;
  const std::vector<std::shared_ptr<Target>> targets_;
  const Platform::Clock::TimePoint started_;
  const Platform::Clock::TimePoint end_;
  const std::int64_t capacity_;
  const Util::CancelToken cancel_;
  bool stopped_ = false;
  Util::Clock::TimerId timer_ = 0;
};

class EnginePinger final : public Pinger {
 public:
  EnginePinger(std::shared_ptr<const Platform::System> system, std::shared_ptr<Platform::Clock> clock)
      : system_(std::move(system)), clock_(std::move(clock)) {}

  asio::awaitable<void> RunAsync(std::vector<Watched> watched, std::chrono::milliseconds limit,
                                 Util::CancelToken cancel) override {
    std::shared_ptr<Platform::IcmpEcho> icmp = system_ ? system_->Icmp : nullptr;
    if (!icmp || cancel.IsCancellationRequested() || watched.empty()) {
      for (auto& w : watched) w.Answers->MarkNotStarted();
      co_return;
    }
    std::vector<std::shared_ptr<Target>> targets;
    std::int64_t capacity = INT32_MAX;
    for (auto& w : watched) {
      auto t = std::make_shared<Target>();
      t->Address = w.Address;
      t->Answers = w.Answers;
      capacity = std::min<std::int64_t>(capacity, w.Answers->Capacity());
      targets.push_back(std::move(t));
    }
    const auto started = clock_->Now();
    for (auto& t : targets) t->Answers->MarkStarted(started);
    auto run = std::make_shared<EchoRun>(icmp, clock_, std::move(targets), started, started + limit, capacity, cancel);
    if (capacity > 0 && limit.count() > 0)
      run->Tick(0);
    else
      run->Ended.Set();
    co_await run->Ended.Wait(cancel);
    run->Stop();
  }

 private:
  std::shared_ptr<const Platform::System> system_;
  std::shared_ptr<Platform::Clock> clock_;
};

}  // namespace

std::shared_ptr<Pinger> MakeEnginePinger(std::shared_ptr<const Platform::System> system,
                                         std::shared_ptr<Platform::Clock> clock) {
  return std::make_shared<EnginePinger>(std::move(system), std::move(clock));
}

}  // namespace Halvorn::Client::Monitoring
