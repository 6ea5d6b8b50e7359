#pragma once
// A scripted clock for tests: time stands still until the test advances it, and then every
// timer that falls due on the way fires in the order of its time, on the advancing thread.
// Timers set for a time already reached fire at once on the worker pool (never inline).
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>

#include "platform/clock.h"
#include "util/async.h"

namespace ZcTest {

class VirtualClock final : public Halvorn::Client::Platform::Clock {
 public:
  using Instant = Halvorn::Contracts::Instant;

  explicit VirtualClock(Instant utcStart = *Instant::FromParts(2026, 1, 1, 0, 0, 0), std::string zone = "UTC")
      : utcStart_(utcStart), zone_(std::move(zone)) {}

  TimePoint Now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  TimerId CallAt(TimePoint at, std::function<void()> fire) override {
    std::unique_lock lock(mutex_);
    const TimerId id = next_++;
    if (at <= now_) {
      lock.unlock();
      boost::asio::post(Halvorn::Client::Util::LoopExecutor(), std::move(fire));
      return id;
    }
    timers_.emplace(Key{at, id}, std::move(fire));
    return id;
  }

  void Cancel(TimerId id) override {
    std::lock_guard lock(mutex_);
    for (auto it = timers_.begin(); it != timers_.end(); ++it)
      if (it->first.second == id) {
        timers_.erase(it);
        return;
      }
  }

  Instant UtcNow() const override {
    std::lock_guard lock(mutex_);
    return utcStart_ + std::chrono::duration_cast<std::chrono::microseconds>(now_ - Start());
  }
  std::string TimeZoneName() const override { return zone_; }

  // The clock's first reading.
  static TimePoint Start() { return TimePoint{} + std::chrono::hours(1); }
  // Virtual time passed since the start.
  Duration Elapsed() const { return Now() - Start(); }

  // Moves time forward by `delay`, firing every timer due on the way.
  void Advance(Duration delay) { AdvanceTo(Now() + delay); }

  // Moves time to `at` (never backwards), firing every timer due on the way, each with the
  // clock reading its own time.
  void AdvanceTo(TimePoint at) {
    for (;;) {
      std::function<void()> fire;
      {
        std::lock_guard lock(mutex_);
        if (timers_.empty() || timers_.begin()->first.first > at) {
          if (at > now_) now_ = at;
          return;
        }
        auto first = timers_.begin();
        now_ = std::max(now_, first->first.first);
        fire = std::move(first->second);
        timers_.erase(first);
      }
      fire();
    }
  }

  std::size_t PendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
  }

 private:
  using Key = std::pair<TimePoint, TimerId>;

  mutable std::mutex mutex_;
  TimePoint now_ = Start();
  std::map<Key, std::function<void()>> timers_;
  TimerId next_ = 1;
  Instant utcStart_;
  std::string zone_;
};

}  // namespace ZcTest
