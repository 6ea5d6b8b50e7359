#pragma once
// Cooperative cancellation: a source that cancels, tokens that observe, linked children.
// Thread-safe throughout; Cancel() may be called from any thread, including the signal
// handler's, and any number of times.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

namespace Halvorn::Client::Util {

// Thrown by code that stops because its token was cancelled.
class OperationCancelled : public std::runtime_error {
 public:
  OperationCancelled() : std::runtime_error("The operation was canceled.") {}
};

namespace detail {
class CancelState;
}
class Clock;

// Keeps a callback registered with a token; destroying (or Reset) unregisters it.
// Unregistering waits for the callback if it is running on another thread at that
// moment, so after Reset() the callback is neither running nor will it run.
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

  void Reset();
  bool Active() const { return state_ != nullptr; }

 private:
  friend class CancelToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// A cheap, copyable view of a CancelSource. A default token never cancels.
class CancelToken {
 public:
  CancelToken() = default;

  static CancelToken None() { return {}; }

  bool IsCancellationRequested() const;
  bool CanBeCanceled() const { return state_ != nullptr; }
  // Throws OperationCancelled when cancellation was requested.
  void ThrowIfCancellationRequested() const;

  // Runs `callback` once when the token is cancelled, on the thread that cancels.
  // If the token is already cancelled the callback runs at once, on this thread.
  // Callbacks must not throw (an exception is swallowed) and should be short.
  [[nodiscard]] CancelRegistration Register(std::function<void()> callback) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::CancelState> state_;
};

// Owns one cancellation. Move-only. Destroying a source does not cancel it; it unlinks
// it from its parents and stops a pending CancelAfter timer.
class CancelSource {
 public:
  CancelSource();
  // Linked children: cancelled when any parent is cancelled (at once if one already is).
  explicit CancelSource(const CancelToken& parent);
  CancelSource(const CancelToken& first, const CancelToken& second);
  CancelSource(CancelSource&&) noexcept;
  CancelSource& operator=(CancelSource&&) noexcept;
  CancelSource(const CancelSource&) = delete;
  CancelSource& operator=(const CancelSource&) = delete;
  ~CancelSource();

  CancelToken Token() const;
  bool IsCancellationRequested() const;
  // Idempotent; runs the registered callbacks on this thread before it returns
  // (except those that another concurrent Cancel() call is already running).
  void Cancel();
  // Cancels after `delay` on the steady clock. A later call replaces the earlier
  // deadline. A zero or negative delay cancels at once.
  void CancelAfter(std::chrono::milliseconds delay);
  // The same on `clock` (a test's virtual clock), which the source keeps alive while the
  // deadline is set.
  void CancelAfter(std::chrono::milliseconds delay, const std::shared_ptr<Clock>& clock);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A slot that holds at most one cancellation source, read and written atomically:
// the Ctrl+C handler reads it on the signal thread while the flow sets and clears it.
class CancelSlot {
 public:
  CancelSlot();
  ~CancelSlot();
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;

  void Set(std::shared_ptr<CancelSource> source);
  void Clear();
  std::shared_ptr<CancelSource> Get() const;
  // Cancels the held source if there is one that is not cancelled yet; returns whether
  // it did. The Ctrl+C handler uses this to end only the watch on the first press.
  bool CancelIfArmed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace Halvorn::Client::Util
