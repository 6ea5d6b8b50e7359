#pragma once
// The time under every deadline, delay and stopwatch. The program runs on the steady clock;
// tests hand in a scripted virtual clock whose time moves only when the test advances it, so
// a 24 h watch or an 8 s load phase is tested in no time and in a fixed order.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace Halvorn::Client::Util {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;
  using TimerId = std::uint64_t;

  virtual ~Clock() = default;

  virtual TimePoint Now() const = 0;
  // Calls `fire` once when the clock reaches `at` (at once, but never inline, when `at` has
  // passed). `fire` must be short and must not throw; it runs on the loop for the
  // steady clock and on the advancing thread for a virtual one. Returns the timer's id.
  virtual TimerId CallAt(TimePoint at, std::function<void()> fire) = 0;
  // Forgets a timer that has not fired yet; one that fired or is firing is left alone.
  virtual void Cancel(TimerId id) = 0;

  // `now + delay`, saturated instead of overflowing.
  TimePoint After(Duration delay) const {
    const TimePoint now = Now();
    return delay >= TimePoint::max() - now ? TimePoint::max() : now + delay;
  }
};

// The process's steady clock (all its timers share one Asio timer on the loop).
const std::shared_ptr<Clock>& SteadyClock();

}  // namespace Halvorn::Client::Util
