#include "util/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "util/async.h"
#include "util/immortal.h"

namespace Halvorn::Client::Util {

namespace detail {

class CancelState {
 public:
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Returns 0 when the state is already cancelled (the caller then runs the callback).
  std::uint64_t Add(std::function<void()>& callback) {
    std::lock_guard lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return 0;
    std::uint64_t id = next_++;
    callbacks_.emplace(id, std::move(callback));
    return id;
  }

  void Remove(std::uint64_t id) {
    std::unique_lock lock(mutex_);
    if (callbacks_.erase(id) != 0) return;
    // Running right now on another thread: wait until it has returned, so the caller may
    // free what the callback uses. From inside the callback itself, do not wait.
    if (running_ == id && runner_ != std::this_thread::get_id())
      done_.wait(lock, [&] { return running_ != id; });
  }

  void Cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    cancelled_.store(true, std::memory_order_release);
    runner_ = std::this_thread::get_id();
    // Newest first, like unwinding.
    while (!callbacks_.empty()) {
      auto last = std::prev(callbacks_.end());
      std::uint64_t id = last->first;
      std::function<void()> callback = std::move(last->second);
      callbacks_.erase(last);
      running_ = id;
      lock.unlock();
      try {
        callback();
      } catch (...) {
        // A callback must not stop the others.
      }
      callback = nullptr;
      lock.lock();
      running_ = 0;
      done_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_;
  std::atomic<bool> cancelled_{false};
  std::map<std::uint64_t, std::function<void()>> callbacks_;
  std::uint64_t next_ = 1;
  std::uint64_t running_ = 0;
  std::thread::id runner_;
};

}  // namespace detail

// ---- CancelRegistration ----

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() { Reset(); }

void CancelRegistration::Reset() {
  if (state_) {
    state_->Remove(id_);
    state_.reset();
    id_ = 0;
  }
}

// ---- CancelToken ----

bool CancelToken::IsCancellationRequested() const { return state_ && state_->IsCancelled(); }

void CancelToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCancelled();
}

CancelRegistration CancelToken::Register(std::function<void()> callback) const {
  if (!state_ || !callback) return {};
  std::uint64_t id = state_->Add(callback);
  if (id == 0) {
    try {
      callback();
    } catch (...) {
    }
    return {};
  }
  return CancelRegistration(state_, id);
}

// ---- CancelSource ----

namespace {

// All CancelAfter deadlines of the process in one ordered table behind one Asio timer.
// The timer is armed for the earliest deadline only; a source that goes away just leaves
// the table, and a later deadline (the usual case: limits of seconds) touches no timer
// at all. That keeps the per-call cost of a time limit to a map insert and erase, with
// no timer cancellation to complete on another thread.
class DeadlineService {
 public:
  using Clock = std::chrono::steady_clock;
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  Key Add(Clock::duration delay, std::weak_ptr<detail::CancelState> state) {
    auto now = Clock::now();
    auto at = (delay >= Clock::time_point::max() - now) ? Clock::time_point::max() : now + delay;
    std::lock_guard lock(mutex_);
    Key key{at, next_++};
    entries_.emplace(key, std::move(state));
    if (!armed_ || at < armedFor_) Arm(at);
    return key;
  }

  void Remove(const Key& key) {
    std::lock_guard lock(mutex_);
    entries_.erase(key);
  }

 private:
  // Under mutex_.
  void Arm(Clock::time_point at) {
    if (!timer_) timer_.emplace(PoolExecutor());
    armed_ = true;
    armedFor_ = at;
    timer_->expires_at(at);  // a pending wait, if any, ends as aborted
    timer_->async_wait([this, at](const boost::system::error_code& ec) {
      if (!ec) Fire(at);
    });
  }

  void Fire(Clock::time_point at) {
    std::vector<std::shared_ptr<detail::CancelState>> due;
    {
      std::lock_guard lock(mutex_);
      if (!armed_ || armedFor_ != at) return;  // re-armed meanwhile
      armed_ = false;
      auto now = Clock::now();
      while (!entries_.empty() && entries_.begin()->first.first <= now) {
        if (auto state = entries_.begin()->second.lock()) due.push_back(std::move(state));
        entries_.erase(entries_.begin());
      }
      if (!entries_.empty()) Arm(entries_.begin()->first.first);
    }
    for (auto& state : due) state->Cancel();
  }

  std::mutex mutex_;
  std::map<Key, std::weak_ptr<detail::CancelState>> entries_;
  std::uint64_t next_ = 1;
  std::optional<asio::steady_timer> timer_;
  bool armed_ = false;
  Clock::time_point armedFor_{};
};

DeadlineService& Deadlines() {
  static detail::Immortal<DeadlineService> service;
  return service.Get();
}

}  // namespace

struct CancelSource::Impl {
  std::shared_ptr<detail::CancelState> state = std::make_shared<detail::CancelState>();
  std::vector<CancelRegistration> links;
  std::mutex deadlineMutex;
  std::optional<DeadlineService::Key> deadline;

  void Link(const CancelToken& parent) {
    std::weak_ptr<detail::CancelState> weak = state;
    links.push_back(parent.Register([weak] {
      if (auto s = weak.lock()) s->Cancel();
    }));
  }

  ~Impl() {
    // Unlink first so a parent's cancellation no longer reaches a dying source.
    links.clear();
    std::lock_guard lock(deadlineMutex);
    if (deadline) Deadlines().Remove(*deadline);
  }
};

CancelSource::CancelSource() : impl_(std::make_unique<Impl>()) {}

CancelSource::CancelSource(const CancelToken& parent) : impl_(std::make_unique<Impl>()) {
  impl_->Link(parent);
}

CancelSource::CancelSource(const CancelToken& first, const CancelToken& second)
    : impl_(std::make_unique<Impl>()) {
  impl_->Link(first);
  impl_->Link(second);
}

CancelSource::CancelSource(CancelSource&&) noexcept = default;
CancelSource& CancelSource::operator=(CancelSource&&) noexcept = default;
CancelSource::~CancelSource() = default;

CancelToken CancelSource::Token() const {
  return impl_ ? CancelToken(impl_->state) : CancelToken();
}

bool CancelSource::IsCancellationRequested() const {
  return impl_ && impl_->state->IsCancelled();
}

void CancelSource::Cancel() {
  if (impl_) impl_->state->Cancel();
}

void CancelSource::CancelAfter(std::chrono::milliseconds delay) {
  if (!impl_ || impl_->state->IsCancelled()) return;
  if (delay <= std::chrono::milliseconds::zero()) {
    Cancel();
    return;
  }
  std::lock_guard lock(impl_->deadlineMutex);
  if (impl_->deadline) Deadlines().Remove(*impl_->deadline);  // replaces an earlier deadline
  impl_->deadline = Deadlines().Add(delay, impl_->state);
}

// ---- CancelSlot ----

struct CancelSlot::Impl {
  std::atomic<std::shared_ptr<CancelSource>> source;
};

CancelSlot::CancelSlot() : impl_(std::make_unique<Impl>()) {}
CancelSlot::~CancelSlot() = default;

void CancelSlot::Set(std::shared_ptr<CancelSource> source) { impl_->source.store(std::move(source)); }
void CancelSlot::Clear() { impl_->source.store(nullptr); }
std::shared_ptr<CancelSource> CancelSlot::Get() const { return impl_->source.load(); }

bool CancelSlot::CancelIfArmed() {
  auto source = impl_->source.load();
  if (!source || source->IsCancellationRequested()) return false;
  source->Cancel();
  return true;
}

}  // namespace Halvorn::Client::Util
