#pragma once
// A simulated timeline for the watch: a fake clock that jumps from one waiting deadline to
// the next whenever nothing else can run on the loop, so that minutes and hours of watching
// run in moments and every run comes out the same. The clock is advanced on the loop itself,
// so its timers fire there, as the steady clock's do.
#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "contract/instant.h"
#include "monitor/monitor_pinger.h"
#include "monitor/monitor_recorder.h"
#include "platform/clock.h"
#include "platform/icmp_echo.h"
#include "util/async.h"
#include "util/process.h"
#include "util/task_group.h"

namespace ZcMonitorTest {

namespace M = Halvorn::Client::Monitoring;
namespace Util = Halvorn::Client::Util;
namespace Platform = Halvorn::Client::Platform;
namespace C = Halvorn::Contracts;
using namespace std::chrono_literals;

class FakeClock final : public Platform::Clock {
 public:
  FakeClock() : origin_(TimePoint{} + 1000h), now_(origin_) { base_ = *C::Instant::FromParts(2026, 3, 1, 12, 0, 0); }

  TimePoint Now() const override { return now_; }
  C::Instant UtcNow() const override { return base_ + (Now() - origin_); }
  std::string TimeZoneName() const override { return "UTC"; }
  // Time since the clock was made.
  std::chrono::duration<double> Elapsed() const { return Now() - origin_; }
  TimePoint Origin() const { return origin_; }

  // A timer fires on the advancing thread (the loop); one set for a time already reached
  // fires at the next advance, never inline.
  TimerId CallAt(TimePoint at, std::function<void()> fire) override {
    ++timersSet_;
    const TimerId id = ++nextId_;
    waiters_.emplace(std::max(at, now_), Waiter{id, std::nullopt, std::move(fire)});
    return id;
  }
  void Cancel(TimerId id) override { Forget(id); }
  // How many timers (CallAt) were set.
  std::uint64_t TimersSet() const { return timersSet_; }

  // The scripted waits of the fakes around the watch; unlike the watch's own timers they are
  // not counted.
  asio::awaitable<void> SleepUntil(TimePoint deadline, Util::CancelToken cancel) {
    cancel.ThrowIfCancellationRequested();
    Util::Event done;
    std::uint64_t id;
    {
      if (deadline <= now_) co_return;
      id = ++nextId_;
      waiters_.emplace(deadline, Waiter{id, done, nullptr});
    }
    const bool woke = co_await done.Wait(cancel);
    if (!woke) {
      Forget(id);
      throw Util::OperationCancelled();
    }
  }

  // Jumps to the earliest deadline and wakes every waiter due then; false when none waits.
  bool AdvanceToNext() {
    std::vector<Waiter> due;
    {
      if (waiters_.empty()) return false;
      now_ = std::max(now_, waiters_.begin()->first);
      while (!waiters_.empty() && waiters_.begin()->first <= now_) {
        due.push_back(std::move(waiters_.begin()->second));
        waiters_.erase(waiters_.begin());
      }
    }
    for (auto& d : due) {
      if (d.Done) d.Done->Set();
      if (d.Fire) d.Fire();
    }
    return true;
  }

 private:
  struct Waiter {
    std::uint64_t Id;
    std::optional<Util::Event> Done;                 // a wait
    std::function<void()> Fire;                      // or a timer
  };
  void Forget(std::uint64_t id) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it)
      if (it->second.Id == id) {
        waiters_.erase(it);
        return;
      }
  }

  TimePoint origin_;
  TimePoint now_;
  C::Instant base_;
  std::uint64_t nextId_ = 0;
  std::uint64_t timersSet_ = 0;
  std::multimap<TimePoint, Waiter> waiters_;
};

// Lets whatever is ready on the loop run: every turn goes to the back of the loop's queue,
// so after these turns each chain of up to that many hand-offs has run to its next wait.
inline asio::awaitable<void> LetTheLoopRun() {
  constexpr int Turns = 64;
  for (int i = 0; i < Turns; ++i) co_await asio::post(Util::LoopExecutor(), asio::use_awaitable);
}

// Runs `main` to its end on the simulated timeline, on the loop; rethrows its failure.
template <class T>
T Simulate(FakeClock& clock, asio::awaitable<T> main) {
  auto drive = [&clock](asio::awaitable<T> work) -> asio::awaitable<T> {
    auto task = Util::Spawn([work = std::move(work)]() mutable { return std::move(work); });
    int idle = 0;
    for (;;) {
      co_await LetTheLoopRun();
      if (task.Done()) break;
      if (clock.AdvanceToNext()) continue;
      // Nothing runnable and nobody waiting on the clock: only work of other threads is left.
      if (++idle > 2000) throw std::runtime_error("simulation stuck: nothing runs and nobody waits");
      co_await Util::Delay(1ms, {});
    }
    // Abandoned work runs to its end too (time moves on as far as it needs), so nothing is
    // left suspended on the fake clock.
    for (int rounds = 0; rounds < 1'000'000; ++rounds) {
      co_await LetTheLoopRun();
      if (!clock.AdvanceToNext()) break;
    }
    co_return task.Take();
  };
  return Util::RunSync(drive(std::move(main)));
}

// Runs `body` on the simulated timeline at `at` (relative to the clock's origin).
inline asio::awaitable<void> At(std::shared_ptr<FakeClock> clock, std::chrono::duration<double> at,
                                std::function<void()> body) {
  co_await clock->SleepUntil(clock->Origin() + std::chrono::duration_cast<std::chrono::nanoseconds>(at), {});
  body();
}

// A scripted pinger: per address, which samples are answered and when it stops.
struct PingScript {
  std::function<std::optional<double>(int sample)> Rtt = [](int) { return 10.0; };
  bool CannotStart = false;
  std::optional<int> DiesAt;  // stops before sending this sample
  bool DieByThrowing = false;
  bool IgnoresCancel = false;           // hangs on after the watch ends (it must not hang the watch)
  std::chrono::milliseconds Linger{0};  // takes this long to stop, as a killed tool does
};

class FakePinger final : public M::Pinger {
 public:
  explicit FakePinger(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  std::map<std::string, PingScript> Scripts;
  std::vector<std::string> Started;

  // Each target on its own, as the tools are; a target's failure is the pinger's once every
  // target has ended.
  asio::awaitable<void> RunAsync(std::vector<M::Watched> targets, std::chrono::milliseconds,
                                 Util::CancelToken cancel) override {
    if (targets.empty()) co_return;
    Util::TaskGroup group(cancel, Util::JoinRule::AllSettle);
    for (auto& t : targets) {
      const std::string key = t.Address.to_string();
      Started.push_back(key);
      group.Start([self = this, key, recorder = t.Answers](Util::CancelToken token) {
        return self->RunOne(key, recorder, std::move(token));
      });
    }
    co_await group.Join();
  }

 private:
  asio::awaitable<void> RunOne(std::string key, std::shared_ptr<M::Recorder> recorder, Util::CancelToken cancel) {
    PingScript script = Scripts.count(key) ? Scripts[key] : PingScript{};
    if (script.CannotStart) {
      recorder->MarkNotStarted();
      co_return;
    }
    const auto start = clock_->Now();
    recorder->MarkStarted(start);
    for (int i = 0;; ++i) {
      bool cancelled = false;
      try {
        co_await clock_->SleepUntil(start + std::chrono::seconds(i), cancel);
      } catch (const Util::OperationCancelled&) {
        cancelled = true;
      }
      if (cancelled) {
        if (script.IgnoresCancel) co_await clock_->SleepUntil(clock_->Now() + 1h, {});
        if (script.Linger.count() > 0) co_await clock_->SleepUntil(clock_->Now() + script.Linger, {});
        co_return;
      }
      if (script.DiesAt && i >= *script.DiesAt) {
        if (script.DieByThrowing) throw std::runtime_error("pinger died");
        co_return;
      }
      if (auto rtt = script.Rtt(i)) recorder->Record(i, *rtt);
    }
  }

  std::shared_ptr<FakeClock> clock_;
};

// A streaming process runner whose tools print scripted lines at scripted times (from the
// tool's start), then exit or run on until they are killed.
class FakeToolRunner final : public Util::ProcessRunner {
 public:
  struct Line {
    std::chrono::duration<double> At;
    std::string Text;
  };
  struct Tool {
    std::vector<Line> Lines;
    bool Missing = false;     // cannot be started
    bool ExitsAfter = false;  // exits after its last line
  };
  struct Call {
    std::string File;
    std::vector<std::string> Args;
    std::optional<std::chrono::milliseconds> Limit;
  };

  explicit FakeToolRunner(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  std::map<std::string, Tool> Tools;  // by the last argument (the address)
  std::vector<Call> Calls;

  asio::awaitable<std::optional<Util::Proc::Result>> RunAsync(std::string, std::vector<std::string>,
                                                              std::chrono::milliseconds, Util::CancelToken) override {
    co_return std::nullopt;
  }

  asio::awaitable<std::optional<Util::Proc::Result>> RunLinesAsync(std::string file, std::vector<std::string> args,
                                                                   std::optional<std::chrono::milliseconds> limit,
                                                                   Util::CancelToken cancel,
                                                                   Util::Proc::LineHandler onLine) override {
    Calls.push_back({file, args, limit});
    const Tool tool = args.empty() || !Tools.count(args.back()) ? Tool{} : Tools[args.back()];
    if (tool.Missing) co_return std::nullopt;
    const auto start = clock_->Now();
    Util::Proc::Result result;
    try {
      for (const Line& line : tool.Lines) {
        co_await clock_->SleepUntil(start + std::chrono::duration_cast<std::chrono::nanoseconds>(line.At), cancel);
        onLine(line.Text);
      }
      if (tool.ExitsAfter) co_return result;
      co_await clock_->SleepUntil(start + 1000h, cancel);
    } catch (const Util::OperationCancelled&) {
      result.TimedOut = true;
      result.ExitCode = -1;
    }
    co_return result;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
};

// An ICMP engine on the simulated timeline: each echo is answered after its scripted time,
// or ends with its status when the limit passes.
class TimedIcmpEcho final : public Platform::IcmpEcho {
 public:
  explicit TimedIcmpEcho(std::shared_ptr<FakeClock> clock) : clock_(std::move(clock)) {}
  // The answer time of the nth echo to an address; none: no answer within the limit.
  std::function<std::optional<double>(const std::string& address, int nth)> Rtt = [](const std::string&, int) {
    return std::optional<double>(5.0);
  };
  std::function<std::optional<Platform::EchoStatus>(const std::string& address, int nth)> Fails =
      [](const std::string&, int) { return std::optional<Platform::EchoStatus>(); };
  std::function<bool(const std::string& address, int nth)> Throws = [](const std::string&, int) { return false; };
  std::map<std::string, std::vector<std::chrono::duration<double>>> SentAt;  // since the clock's origin
  std::function<void(const std::string& address)> OnSend = [](const std::string&) {};

  asio::awaitable<Platform::EchoResult> EchoAsync(Platform::EchoRequest request, Util::CancelToken cancel) override {
    const std::string key = request.Target.to_string();
    const int nth = static_cast<int>(SentAt[key].size());
    SentAt[key].push_back(clock_->Elapsed());
    OnSend(key);
    if (Throws(key, nth)) throw std::runtime_error("engine failure");
    Platform::EchoResult r;
    if (auto status = Fails(key, nth)) {
      r.Status = *status;
      co_return r;
    }
    const auto rtt = Rtt(key, nth);
    const auto limit = std::chrono::duration<double, std::milli>(request.Limit);
    if (rtt && std::chrono::duration<double, std::milli>(*rtt) <= limit) {
      co_await clock_->SleepUntil(clock_->Now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                      std::chrono::duration<double, std::milli>(*rtt)),
                                  cancel);
      r.Status = Platform::EchoStatus::Reply;
      r.From = request.Target;
      r.RttMs = *rtt;
      co_return r;
    }
    co_await clock_->SleepUntil(clock_->Now() + request.Limit, cancel);
    r.Status = Platform::EchoStatus::Timeout;
    co_return r;
  }

 private:
  std::shared_ptr<FakeClock> clock_;
};

}  // namespace ZcMonitorTest
