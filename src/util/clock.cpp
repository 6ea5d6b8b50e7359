#include "util/clock.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "util/async.h"

namespace Halvorn::Client::Util {

namespace {

// Every timer of the process in one ordered table behind one Asio timer. The timer is armed
// for the earliest entry only; a cancelled entry just leaves the table, and a later one (the
// usual case: limits of seconds) touches no timer at all. That keeps the per-call cost of a
// time limit to a map insert and erase, with no timer cancellation to complete on another
// thread. The timer and its callbacks run on the loop.
class SteadyTimers final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }

  TimerId CallAt(TimePoint at, std::function<void()> fire) override {
    std::lock_guard lock(mutex_);
    const TimerId id = next_++;
    entries_.emplace(Key{at, id}, std::move(fire));
    byId_.emplace(id, at);
    if (!armed_ || at < armedFor_) Arm(at);
    return id;
  }

  void Cancel(TimerId id) override {
    std::lock_guard lock(mutex_);
    auto it = byId_.find(id);
    if (it == byId_.end()) return;
    entries_.erase(Key{it->second, id});
    byId_.erase(it);
  }

  using Key = std::pair<TimePoint, TimerId>;

  // The loop is ending: its timer goes with it, and nothing is armed again.
  void Release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    armed_ = false;
    timer_.reset();
  }

 private:
  // Under mutex_.
  void Arm(TimePoint at) {
    if (released_) return;
    if (!timer_) timer_.emplace(LoopExecutor());
    armed_ = true;
    armedFor_ = at;
    timer_->expires_at(at);  // a pending wait, if any, ends as aborted
    timer_->async_wait([this, at](const boost::system::error_code& ec) {
      if (!ec) Fire(at);
    });
  }

  void Fire(TimePoint at) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      if (!armed_ || armedFor_ != at) return;  // re-armed meanwhile
      armed_ = false;
      const TimePoint now = Now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        due.push_back(std::move(entries_.begin()->second));
        byId_.erase(entries_.begin()->first.second);
        entries_.erase(entries_.begin());
      }
      if (!entries_.empty()) Arm(entries_.begin()->first.first);
    }
    for (auto& fire : due) {
      try {
        fire();
      } catch (...) {
        // A timer's callback must not stop the others.
      }
    }
  }

  std::mutex mutex_;
  std::map<Key, std::function<void()>> entries_;
  std::map<TimerId, TimePoint> byId_;
  TimerId next_ = 1;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  bool released_ = false;
  TimePoint armedFor_{};
};

std::weak_ptr<SteadyTimers>& Live() {
  static std::weak_ptr<SteadyTimers> live;
  return live;
}

}  // namespace

const std::shared_ptr<Clock>& SteadyClock() {
  // Every timer of the process shares one loop timer. Whatever still holds the clock when its
  // static goes keeps it alive; the loop's end has released its timer by then.
  static const std::shared_ptr<Clock> shared = [] {
    auto timers = std::make_shared<SteadyTimers>();
    Live() = timers;
    return std::shared_ptr<Clock>(timers);
  }();
  return shared;
}

namespace detail {

void ReleaseSteadyTimer() {
  if (auto timers = Live().lock()) timers->Release();
}

}  // namespace detail

}  // namespace Halvorn::Client::Util
