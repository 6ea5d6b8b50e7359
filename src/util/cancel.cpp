/*
 * Carries a cancellation from a source to the callbacks registered through its tokens, and from
 * parent tokens to linked child sources. A source, its tokens and their registrations share one
 * state by shared_ptr, so a token still answers after its source is gone. Parent links and
 * deadline timers hold that state only weakly and end in the same Cancel path. The cancelled flag
 * is never cleared, so a new round of work needs a new source.
 */
#include "util/cancel.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace Halvorn::Client::Util {

namespace detail {

class CancelState {
 public:
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Returns 0 when the state is already cancelled (the caller then runs the callback).
  std::uint64_t Add(std::function<void()>& callback) {
    // Checking the flag and inserting under one lock closes the gap with Cancel(): a callback is
    // either in the map before the flag is set, and its loop runs it, or it is refused with 0.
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
    if (running_ == id && runner_ != std::this_thread::get_id()) done_.wait(lock, [&] { return running_ != id; });
  }

  void Cancel() {
    std::unique_lock lock(mutex_);
    if (cancelled_.load(std::memory_order_relaxed)) return;
    // Set before the loop so that Add() refuses newcomers, including those from a running
    // callback; the map can then only shrink and the loop ends. The release store pairs with the
    // acquire load in IsCancelled().
    cancelled_.store(true, std::memory_order_release);
    runner_ = std::this_thread::get_id();
    // Newest first, like unwinding.
    while (!callbacks_.empty()) {
      // Ids only grow, so the map's last entry is the newest: callbacks 1, 2 and 3 run as 3, 2, 1.
      auto last = std::prev(callbacks_.end());
      std::uint64_t id = last->first;
      std::function<void()> callback = std::move(last->second);
      callbacks_.erase(last);
      running_ = id;
      // Callbacks run unlocked because they may call Add() or Remove() on this same state, which
      // would deadlock on the mutex.
      lock.unlock();
      try {
        callback();
      } catch (...) {
        // A callback must not stop the others.
      }
      // Destroys the captures while running_ still names this id, so a Remove() waiting on another
      // thread returns only once they are gone too.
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
  // Starts at 1 because 0 means "refused" in Add() and "nothing running" in running_.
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
    // Unregisters the callback held so far, which may block while it runs on another thread.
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
  // Add() moves the callback out only when it accepts it, so after a 0 it is still intact and can
  // be called here.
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

struct CancelSource::Impl {
  std::shared_ptr<detail::CancelState> state = std::make_shared<detail::CancelState>();
  std::vector<CancelRegistration> links;
  std::mutex deadlineMutex;
  std::shared_ptr<Clock> deadlineClock;
  std::optional<Clock::TimerId> deadline;

  // Under deadlineMutex.
  void DropDeadline() {
    // The timer must be cancelled on the clock that issued its id, so this comes before the clock
    // is released.
    if (deadline) deadlineClock->Cancel(*deadline);
    deadline.reset();
    deadlineClock.reset();
  }

  void Link(const CancelToken& parent) {
    std::weak_ptr<detail::CancelState> weak = state;
    // If the parent is already cancelled, Register() runs this at once and the stored registration
    // is inactive.
    links.push_back(parent.Register([weak] {
      if (auto s = weak.lock()) s->Cancel();
    }));
  }

  ~Impl() {
    // Unlink first so a parent's cancellation no longer reaches a dying source.
    links.clear();
    std::lock_guard lock(deadlineMutex);
    DropDeadline();
  }
};

CancelSource::CancelSource() : impl_(std::make_unique<Impl>()) {}

CancelSource::CancelSource(const CancelToken& parent) : impl_(std::make_unique<Impl>()) { impl_->Link(parent); }

CancelSource::CancelSource(const CancelToken& first, const CancelToken& second) : impl_(std::make_unique<Impl>()) {
  impl_->Link(first);
  impl_->Link(second);
}

CancelSource::CancelSource(CancelSource&&) noexcept = default;
CancelSource& CancelSource::operator=(CancelSource&&) noexcept = default;
CancelSource::~CancelSource() = default;

// A moved-from source has no impl_ and hands out a token that never cancels.
CancelToken CancelSource::Token() const { return impl_ ? CancelToken(impl_->state) : CancelToken(); }

bool CancelSource::IsCancellationRequested() const { return impl_ && impl_->state->IsCancelled(); }

void CancelSource::Cancel() {
  if (impl_) impl_->state->Cancel();
}

void CancelSource::CancelAfter(std::chrono::milliseconds delay) { CancelAfter(delay, SteadyClock()); }

void CancelSource::CancelAfter(std::chrono::milliseconds delay, const std::shared_ptr<Clock>& clock) {
  if (!impl_ || impl_->state->IsCancelled()) return;
  if (delay <= std::chrono::milliseconds::zero()) {
    Cancel();
    return;
  }
  std::weak_ptr<detail::CancelState> weak = impl_->state;
  std::lock_guard lock(impl_->deadlineMutex);
  // With 5000 ms and then 1000 ms, the first timer is cancelled here and the second takes its
  // place.
  impl_->DropDeadline();  // replaces an earlier deadline
  impl_->deadlineClock = clock;
  impl_->deadline = clock->CallAt(clock->After(delay), [weak] {
    if (auto state = weak.lock()) state->Cancel();
  });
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
  // The local shared_ptr keeps the source alive through Cancel() even if Set() or Clear() replaces
  // it meanwhile.
  auto source = impl_->source.load();
  if (!source || source->IsCancellationRequested()) return false;
  source->Cancel();
  return true;
}

}  // namespace Halvorn::Client::Util
