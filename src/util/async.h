#pragma once
// The async core: the shared worker pool, the offload pool for blocking calls, tasks that
// are started now and awaited later (Spawn, Pending, WhenAll), the one time-limit helper,
// the abandonable run a step uses, and the bridge from a CancelToken to Asio's
// per-operation cancellation.
//
// Every time limit and delay runs on a Clock: the steady clock unless a clock is given
// (tests give a virtual one).
//
// Everything runs as asio::awaitable coroutines on WorkerPool(). Blocking calls that Asio
// cannot make asynchronous (getaddrinfo, reading stdin) go through Offload(), which runs
// them on a separate, growing set of threads so that concurrent lookups do not queue
// behind each other.
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "util/awaitable.h"
#include "util/cancel.h"
#include "util/clock.h"

namespace Halvorn::Client::Util {

// The process-wide worker pool, created on first use (never on the --help/--version
// path). It lives until the process ends.
asio::thread_pool& WorkerPool();
asio::any_io_executor PoolExecutor();
// Sets the pool's thread count (1-64; default 2-4 by the core count). Takes effect only
// when called before the pool's first use (benchmarks).
void SetWorkerPoolThreads(unsigned threads);

// Thrown by WithTimeout and RunAbandonableWithin when the limit passed first.
class TimeoutError : public std::runtime_error {
 public:
  explicit TimeoutError(std::chrono::milliseconds limit)
      : std::runtime_error("The operation has timed out."), limit_(limit) {}
  std::chrono::milliseconds Limit() const { return limit_; }

 private:
  std::chrono::milliseconds limit_;
};

// True for OperationCancelled and for Asio's operation_aborted error.
bool IsCancellation(const std::exception_ptr& error);

namespace detail {

// Move-only type-erased job for the offload pool.
class Job {
 public:
  Job() = default;
  template <class F>
  explicit Job(F f) : impl_(std::make_unique<Model<F>>(std::move(f))) {}
  void operator()() { impl_->Call(); }
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual void Call() = 0;
  };
  template <class F>
  struct Model final : Concept {
    explicit Model(F f) : fn(std::move(f)) {}
    void Call() override { fn(); }
    F fn;
  };
  std::unique_ptr<Concept> impl_;
};

void SubmitBlocking(Job job);

// A one-shot event: Set() from any thread; one coroutine waits for it and resumes on
// its own executor.
class Completion {
 public:
  Completion();
  ~Completion();
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  void Set();   // the awaited event happened
  void Wake();  // resume the waiter without setting (cancellation)
  bool IsSet() const;
  asio::awaitable<void> Wait();

  struct Waiter;

 private:
  mutable std::mutex mutex_;
  bool set_ = false;
  bool woken_ = false;
  std::unique_ptr<Waiter> waiter_;
};

// Waits until `done` is set or `token` is cancelled. True when `done` was set (a result
// that arrives together with the cancellation wins).
asio::awaitable<bool> WaitOrCancel(std::shared_ptr<Completion> done, CancelToken token);

// The shared state between detached work and the side that awaits it. The work owns a
// reference, so an abandoned result is simply dropped when the work finishes.
template <class T>
struct Outcome {
  using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
  std::mutex mutex;
  std::optional<Stored> value;
  std::exception_ptr error;
  Completion done;

  void Store(Stored v) {
    {
      std::lock_guard lock(mutex);
      value.emplace(std::move(v));
    }
    done.Set();
  }
  void Fail(std::exception_ptr e) {
    {
      std::lock_guard lock(mutex);
      error = std::move(e);
    }
    done.Set();
  }
  T Take() {
    std::unique_lock lock(mutex);
    if (error) std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>) return std::move(*value);
  }
};

template <class T>
struct AwaitableValue;
template <class T, class E>
struct AwaitableValue<asio::awaitable<T, E>> {
  using type = T;
};
template <class Work>
using WorkResult = typename AwaitableValue<std::invoke_result_t<Work&, CancelToken>>::type;

}  // namespace detail

namespace detail {

// Runs `fn` and delivers its value or its failure to `outcome`.
template <class T, class Fn>
void Deliver(Outcome<T>& outcome, Fn& fn) {
  try {
    if constexpr (std::is_void_v<T>) {
      fn();
      outcome.Store({});
    } else {
      outcome.Store(fn());
    }
  } catch (...) {
    outcome.Fail(std::current_exception());
  }
}

// Awaits `make()` and delivers its value or its failure to `outcome`.
template <class T, class Make>
asio::awaitable<void> DeliverAsync(std::shared_ptr<Outcome<T>> outcome, Make make) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await make();
      outcome->Store({});
    } else {
      outcome->Store(co_await make());
    }
  } catch (...) {
    outcome->Fail(std::current_exception());
  }
}

}  // namespace detail

// Runs a blocking call on the offload pool. The awaiting side returns with
// OperationCancelled as soon as `token` is cancelled; the call itself cannot be
// interrupted, it finishes in the background and its result is dropped. `fn` must own
// everything it touches (capture by value).
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> Offload(Fn fn, CancelToken token = {}) {
  using R = std::invoke_result_t<Fn&>;
  token.ThrowIfCancellationRequested();
  auto outcome = std::make_shared<detail::Outcome<R>>();
  detail::SubmitBlocking(detail::Job([outcome, fn = std::move(fn)]() mutable { detail::Deliver(*outcome, fn); }));
  std::shared_ptr<detail::Completion> done(outcome, &outcome->done);
  if (!co_await detail::WaitOrCancel(std::move(done), token)) throw OperationCancelled();
  co_return outcome->Take();
}

// A task that was started and is awaited later. Awaiting returns at once when the token is
// cancelled; the task itself runs on and its result is dropped.
template <class T>
class Pending {
 public:
  Pending() = default;
  explicit Pending(std::shared_ptr<detail::Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
  bool Valid() const { return outcome_ != nullptr; }
  bool Done() const { return outcome_ && outcome_->done.IsSet(); }
  // The task's value or its failure; OperationCancelled when `token` is cancelled first.
  asio::awaitable<T> Await(CancelToken token) {
    std::shared_ptr<detail::Completion> done(outcome_, &outcome_->done);
    if (!co_await detail::WaitOrCancel(std::move(done), token)) throw OperationCancelled();
    co_return outcome_->Take();
  }
  // Waits until the task has ended, whatever its outcome.
  asio::awaitable<void> Settle() {
    if (!outcome_) co_return;
    std::shared_ptr<detail::Completion> done(outcome_, &outcome_->done);
    CancelToken never;
    co_await detail::WaitOrCancel(std::move(done), never);
  }

 private:
  std::shared_ptr<detail::Outcome<T>> outcome_;
};

// Starts `make()` (returning asio::awaitable<T>) detached on the worker pool now. `make`
// must own everything the task touches (capture by value or shared_ptr).
template <class Make>
auto Spawn(Make make) {
  using T = typename detail::AwaitableValue<std::invoke_result_t<Make&>>::type;
  auto outcome = std::make_shared<detail::Outcome<T>>();
  asio::co_spawn(PoolExecutor(), detail::DeliverAsync<T>(outcome, std::move(make)), asio::detached);
  return Pending<T>(outcome);
}

namespace detail {

// The shared cancellation of a WhenAll: linked to the caller, cancelled by the first failure,
// which it keeps.
class TaskGroup {
 public:
  explicit TaskGroup(const CancelToken& parent) : source_(parent) {}
  CancelToken Token() const { return source_.Token(); }
  void Fail(std::exception_ptr failure) {
    {
      std::lock_guard lock(mutex_);
      if (!first_) first_ = std::move(failure);
    }
    source_.Cancel();
  }
  std::exception_ptr First() const {
    std::lock_guard lock(mutex_);
    return first_;
  }

 private:
  CancelSource source_;
  mutable std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace detail

// Starts every `works[i](token)` at once and returns their values in the order given. The
// first failure cancels the others and is rethrown (OperationCancelled when the caller's
// token was cancelled). Work: callable (CancelToken) -> asio::awaitable<T>, owning what it
// touches.
template <class Work>
asio::awaitable<std::vector<detail::WorkResult<Work>>> WhenAll(std::vector<Work> works, CancelToken token) {
  using T = detail::WorkResult<Work>;
  token.ThrowIfCancellationRequested();
  auto group = std::make_shared<detail::TaskGroup>(token);
  std::vector<Pending<T>> running;
  running.reserve(works.size());
  for (Work& work : works)
    running.push_back(Spawn([group, work = std::move(work)]() mutable -> asio::awaitable<T> {
      try {
        co_return co_await work(group->Token());
      } catch (...) {
        group->Fail(std::current_exception());
        throw;
      }
    }));
  std::vector<T> results;
  results.reserve(running.size());
  for (Pending<T>& task : running) {
    std::exception_ptr failure;
    try {
      results.push_back(co_await task.Await(group->Token()));
      continue;
    } catch (...) {
      failure = std::current_exception();
    }
    group->Fail(failure);
    token.ThrowIfCancellationRequested();
    std::rethrow_exception(group->First());
  }
  co_return results;
}

// WhenAll over `fn(item, token)` for every item, in the items' order.
template <class Item, class Fn>
auto WhenAllOf(std::vector<Item> items, Fn fn, CancelToken token) {
  auto bind = [&fn](Item item) {
    return [fn, item = std::move(item)](CancelToken t) mutable { return fn(item, std::move(t)); };
  };
  std::vector<decltype(bind(std::declval<Item>()))> works;
  works.reserve(items.size());
  for (Item& item : items) works.push_back(bind(std::move(item)));
  return WhenAll(std::move(works), std::move(token));
}

// The one time-limit helper: a source linked to `parent` that also cancels itself when
// `limit` passes on `clock`. Every limit at a call site is set through it, directly (I/O
// that checks the token) or through WithTimeout (work whose expiry becomes TimeoutError).
CancelSource LimitedSource(const CancelToken& parent, std::chrono::milliseconds limit,
                           const std::shared_ptr<Clock>& clock = SteadyClock());

// Runs `work(linked)` where `linked` is cancelled by the caller's token or when `limit`
// passes on `clock`, and waits for the work to finish (the work must honour its token; its
// I/O objects may belong to the caller). On expiry the work's cancellation is reported as
// TimeoutError, on the caller's cancellation as OperationCancelled. A value the work still
// returns after the limit is returned. Work: callable (CancelToken) -> asio::awaitable<T>.
template <class Work>
asio::awaitable<detail::WorkResult<Work>> WithTimeout(std::shared_ptr<Clock> clock, std::chrono::milliseconds limit,
                                                      CancelToken token, Work work) {
  token.ThrowIfCancellationRequested();
  CancelSource linked = LimitedSource(token, limit, clock);
  std::exception_ptr failure;
  try {
    co_return co_await work(linked.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  if (linked.IsCancellationRequested() && IsCancellation(failure)) {
    if (token.IsCancellationRequested()) throw OperationCancelled();
    throw TimeoutError(limit);
  }
  std::rethrow_exception(failure);
}

// WithTimeout on the steady clock.
template <class Work>
asio::awaitable<detail::WorkResult<Work>> WithTimeout(std::chrono::milliseconds limit, CancelToken token, Work work) {
  co_return co_await WithTimeout(SteadyClock(), limit, std::move(token), std::move(work));
}

// The detached, abandonable run a step uses: `work(token)` runs detached on the worker
// pool with shared ownership of its state and delivers its result by value. The awaiting
// side returns the result, rethrows the work's failure, or throws OperationCancelled as
// soon as `token` is cancelled, even when the work ignores its token; the abandoned work
// then runs on with the cancelled token and its result is dropped. `work` must own
// everything it touches (capture by value or shared_ptr), never the caller's locals.
template <class Work>
asio::awaitable<detail::WorkResult<Work>> RunAbandonable(CancelToken token, Work work) {
  token.ThrowIfCancellationRequested();
  auto task = Spawn([token, work = std::move(work)]() mutable { return work(token); });
  co_return co_await task.Await(token);
}

// RunAbandonable under a limit on `clock` linked to the caller's token: TimeoutError when
// the limit passed first, OperationCancelled when the caller cancelled.
template <class Work>
asio::awaitable<detail::WorkResult<Work>> RunAbandonableWithin(std::shared_ptr<Clock> clock,
                                                               std::chrono::milliseconds limit, CancelToken token,
                                                               Work work) {
  // Named, not written inside the co_await: g++ 12 miscompiles by-value lambdas there.
  auto abandonable = [work = std::move(work)](CancelToken linked) mutable {
    return RunAbandonable(std::move(linked), std::move(work));
  };
  co_return co_await WithTimeout(std::move(clock), limit, std::move(token), std::move(abandonable));
}

// RunAbandonableWithin on the steady clock.
template <class Work>
asio::awaitable<detail::WorkResult<Work>> RunAbandonableWithin(std::chrono::milliseconds limit, CancelToken token,
                                                               Work work) {
  co_return co_await RunAbandonableWithin(SteadyClock(), limit, std::move(token), std::move(work));
}

// Waits `delay` on `clock`, or until `token` is cancelled (then OperationCancelled).
asio::awaitable<void> Delay(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay, CancelToken token);
// Returns when `clock` reaches `deadline` (at once when it has passed); throws
// OperationCancelled when `token` is cancelled first. Absolute deadlines keep a paced loop free
// of drift.
asio::awaitable<void> SleepUntil(std::shared_ptr<Clock> clock, Clock::TimePoint deadline, CancelToken token);
// Delay on the steady clock.
asio::awaitable<void> Delay(std::chrono::milliseconds delay, CancelToken token);

namespace detail {

template <class T>
asio::awaitable<std::optional<T>> AsOptional(asio::awaitable<T> work) {
  co_return std::optional<T>(co_await std::move(work));
}

// The wait for a coroutine spawned elsewhere carries no Asio cancellation slot: a caller's
// cancellation reaches the work through its CancelToken. (Boost 1.81's co_spawn would pass a
// cancellation on to the other executor through a pointer that the work's own completion can
// free first.)
inline auto SlotFree() { return asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable); }

}  // namespace detail

// Runs `work` on `executor` (a strand: a connection's, a socket's) and waits for it; T need not
// be default-constructible. The work's Asio operations, their completions and the CancelBridge
// emissions on that strand are then serialised, as Asio requires.
template <class T>
asio::awaitable<T> RunOn(asio::any_io_executor executor, asio::awaitable<T> work) {
  if constexpr (std::is_default_constructible_v<T>) {
    co_return co_await asio::co_spawn(executor, std::move(work), detail::SlotFree());
  } else {
    auto result = co_await asio::co_spawn(executor, detail::AsOptional<T>(std::move(work)), detail::SlotFree());
    co_return std::move(*result);
  }
}

inline asio::awaitable<void> RunOn(asio::any_io_executor executor, asio::awaitable<void> work) {
  co_await asio::co_spawn(executor, std::move(work), detail::SlotFree());
}

// Bridges a CancelToken to Asio per-operation cancellation. Bind Slot() to one operation
// at a time (asio::bind_cancellation_slot(bridge.Slot(), asio::use_awaitable)); on the
// token's cancellation the signal is emitted on `executor`, which must be the executor
// (strand) the operation runs on, since Asio's signals are not thread-safe. Check the
// token before starting the operation: a cancellation that came earlier is not replayed.
class CancelBridge {
 public:
  CancelBridge(const CancelToken& token, asio::any_io_executor executor,
               asio::cancellation_type type = asio::cancellation_type::terminal);
  ~CancelBridge();
  CancelBridge(const CancelBridge&) = delete;
  CancelBridge& operator=(const CancelBridge&) = delete;

  asio::cancellation_slot Slot();

 private:
  struct State;
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

// Runs the top-level awaitable on the worker pool and blocks the calling thread (main)
// until it finishes; returns its value or rethrows its failure.
template <class T>
T RunSync(asio::awaitable<T> main) {
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(PoolExecutor(), std::move(main), [&promise](std::exception_ptr e) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value();
    });
  } else {
    asio::co_spawn(PoolExecutor(), std::move(main), [&promise](std::exception_ptr e, T value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value));
    });
  }
  return future.get();
}

}  // namespace Halvorn::Client::Util
