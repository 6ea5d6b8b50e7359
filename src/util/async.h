#pragma once
// The async core: the offload pool for blocking calls, the compute pool for a TLS handshake's
// CPU, tasks that are started now and awaited later (Spawn, Pending), the one time-limit
// helper, the abandonable run a step uses, and the one way a CancelToken reaches an Asio
// operation (AwaitOp). Fanning out is in task_group.h.
//
// Every coroutine runs on the event loop (event_loop.h), one thread. Blocking calls that Asio
// cannot make asynchronous (getaddrinfo, reading the terminal) go through Offload(), which runs
// them on a separate, growing set of threads so that concurrent lookups do not queue behind
// each other; both complete back on the loop.
//
// Every time limit and delay runs on a Clock: the steady clock unless a clock is given
// (tests give a virtual one).
#include <chrono>
#include <cstdint>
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
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>

#include "util/awaitable.h"
#include "util/cancel.h"
#include "util/clock.h"
#include "util/event_loop.h"

namespace Halvorn::Client::Util {

// Sets the compute pool's thread count (0-16; by default half the cores, 2-4; 0 runs Compute's calls on the loop
// itself). Takes effect only when called before the pool's first use (benchmarks).
void SetComputeThreads(unsigned threads);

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
// Runs `job` on the compute pool, lowest `order` first; false when the pool has no threads
// (the caller runs it).
bool SubmitCompute(Job job, std::uint64_t order);
void EndComputePool();
// Destroys every parked waiter that may be abandoned, which unwinds its coroutine.
void AbandonParkedWaits();

// A one-shot event: Set() from any thread; one coroutine waits for it and resumes on
// its own executor. A waiter still parked when the loop ends is destroyed, not resumed,
// unless the event was made Unabandonable (a wait that guards memory another thread uses).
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
  void Unabandonable() { abandonable_ = false; }

  struct Waiter;

 private:
  friend void AbandonParkedWaits();
  void ParkWaiter(std::unique_ptr<Waiter> waiter);
  std::unique_ptr<Waiter> Unpark();
  // Every event shares one lock (Set comes from other threads: offload, timers, signals) and
  // one list of parked waiters, so that the end of the loop can find them.
  bool set_ = false;
  bool woken_ = false;
  bool abandonable_ = true;
  std::unique_ptr<Waiter> waiter_;
  Completion* prevParked_ = nullptr;
  Completion* nextParked_ = nullptr;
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

// The value type of work: callable (CancelToken) -> asio::awaitable<T>.
template <class Work>
using WorkResult = detail::WorkResult<Work>;

// A one-shot event between coroutines (or from another thread: a signal, a timer): Set() once;
// Wait returns true once it is set, false when `token` was cancelled first (a set that arrives
// together with the cancellation wins). Copies share the event; one coroutine waits on it at a
// time.
class Event {
 public:
  Event() : done_(std::make_shared<detail::Completion>()) {}
  void Set() const { done_->Set(); }
  bool IsSet() const { return done_->IsSet(); }
  asio::awaitable<bool> Wait(CancelToken token) const { return detail::WaitOrCancel(done_, std::move(token)); }

 private:
  std::shared_ptr<detail::Completion> done_;
};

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

// A place in the compute pool's queue: the calls of one piece of work (the steps of one
// handshake) take the order it drew when it began, so that work begun earlier finishes first
// rather than every piece waiting behind the others' first steps.
std::uint64_t NextComputeOrder();

// Runs a short CPU-bound call (one step of a TLS handshake) on the compute pool and resumes on
// the loop when it has returned, so the loop keeps moving the other sockets meanwhile. Not
// cancellable: `fn` may use the caller's objects, which stay untouched by the loop until it
// returns. Calls queue by `order` (lowest first; by default in the order made).
template <class Fn>
asio::awaitable<std::invoke_result_t<Fn&>> Compute(Fn fn, std::uint64_t order = NextComputeOrder()) {
  using R = std::invoke_result_t<Fn&>;
  auto outcome = std::make_shared<detail::Outcome<R>>();
  outcome->done.Unabandonable();
  if (!detail::SubmitCompute(detail::Job([outcome, fn = std::move(fn)]() mutable { detail::Deliver(*outcome, fn); }),
                             order)) {
    if constexpr (std::is_void_v<R>) {
      fn();
      co_return;
    } else {
      co_return fn();
    }
  }
  std::shared_ptr<detail::Completion> done(outcome, &outcome->done);
  co_await detail::WaitOrCancel(std::move(done), CancelToken::None());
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
  // The value or the failure of a task that is Done().
  T Take() { return outcome_->Take(); }

 private:
  std::shared_ptr<detail::Outcome<T>> outcome_;
};

namespace detail {

// Counts a task as live on the loop from its start to its end (or its destruction).
struct LiveTask {
  LiveTask() { TaskStarted(); }
  ~LiveTask() { TaskEnded(); }
  LiveTask(const LiveTask&) = delete;
  LiveTask& operator=(const LiveTask&) = delete;
};

template <class T, class Make>
asio::awaitable<void> RunTask(std::shared_ptr<Outcome<T>> outcome, Make make) {
  LiveTask live;
  co_await DeliverAsync<T>(std::move(outcome), std::move(make));
}

}  // namespace detail

// Starts `make()` (returning asio::awaitable<T>) on the loop now, detached, owned by the loop.
// `make` must own everything the task touches (capture by value or shared_ptr).
template <class Make>
auto Spawn(Make make) {
  using T = typename detail::AwaitableValue<std::invoke_result_t<Make&>>::type;
  auto outcome = std::make_shared<detail::Outcome<T>>();
  asio::co_spawn(LoopExecutor(), detail::RunTask<T>(outcome, std::move(make)), asio::detached);
  return Pending<T>(outcome);
}

// Starts `work(linked)` the same way, where `linked` is cancelled by `token` and by the end of
// the loop: the form for work that outlives its caller.
template <class Work>
auto Spawn(CancelToken token, Work work) {
  return Spawn([linked = std::make_shared<CancelSource>(token, detail::LoopToken()), work = std::move(work)]() mutable {
    return work(linked->Token());
  });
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

// The detached, abandonable run a step uses: `work(token)` runs detached on the loop
// with shared ownership of its state and delivers its result by value. The awaiting
// side returns the result, rethrows the work's failure, or throws OperationCancelled as
// soon as `token` is cancelled, even when the work ignores its token; the abandoned work
// then runs on with the cancelled token and its result is dropped. `work` must own
// everything it touches (capture by value or shared_ptr), never the caller's locals.
template <class Work>
asio::awaitable<detail::WorkResult<Work>> RunAbandonable(CancelToken token, Work work) {
  token.ThrowIfCancellationRequested();
  auto task = Spawn(token, std::move(work));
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

// Bridges a CancelToken to Asio per-operation cancellation for the one operation AwaitOp
// awaits: on the token's cancellation the signal is emitted on the loop, the thread the
// operation runs on, since Asio's signals are not thread-safe.
class CancelBridge {
 public:
  CancelBridge(const CancelToken& token, asio::any_io_executor executor);
  ~CancelBridge();
  CancelBridge(const CancelBridge&) = delete;
  CancelBridge& operator=(const CancelBridge&) = delete;

  asio::cancellation_slot Slot();

 private:
  struct State;
  std::shared_ptr<State> state_;
  CancelRegistration registration_;
};

template <class A>
struct Awaited;
template <class T, class E>
struct Awaited<asio::awaitable<T, E>> {
  using type = T;
};

using OpCompletion = decltype(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                           asio::as_tuple(asio::use_awaitable)));

}  // namespace detail

// The one way a CancelToken reaches an Asio operation. `start(completion)` begins the
// operation with the completion token it is handed and returns its awaitable; the result
// comes as a tuple with the error code first (as_tuple). A cancellation of `token` while the
// operation runs cancels it (terminal: Asio then completes it with operation_aborted); one
// that came before throws OperationCancelled without starting it.
template <class Start>
auto AwaitOp(CancelToken token, Start start)
    -> asio::awaitable<typename detail::Awaited<std::invoke_result_t<Start&, detail::OpCompletion>>::type> {
  token.ThrowIfCancellationRequested();
  detail::CancelBridge bridge(token, co_await asio::this_coro::executor);
  co_return co_await start(asio::bind_cancellation_slot(bridge.Slot(), asio::as_tuple(asio::use_awaitable)));
}

// Runs the top-level awaitable on the loop and blocks the calling thread (main) until it
// finishes; returns its value or rethrows its failure. Never called on the loop itself.
template <class T>
T RunSync(asio::awaitable<T> main) {
  if (OnLoopThread()) std::terminate();  // it would wait for itself
  std::promise<T> promise;
  auto future = promise.get_future();
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(LoopExecutor(), std::move(main), [&promise](std::exception_ptr e) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value();
    });
  } else {
    asio::co_spawn(LoopExecutor(), std::move(main), [&promise](std::exception_ptr e, T value) {
      if (e)
        promise.set_exception(e);
      else
        promise.set_value(std::move(value));
    });
  }
  return future.get();
}

// Runs `fn` on the loop and returns its value: at once on the loop itself, else posted and
// waited for (a test's thread reading what the run's coroutines write).
template <class Fn>
std::invoke_result_t<Fn&> OnLoop(Fn fn) {
  using R = std::invoke_result_t<Fn&>;
  if (OnLoopThread()) return fn();
  std::packaged_task<R()> task(std::move(fn));
  auto future = task.get_future();
  asio::post(LoopExecutor(), [&task] { task(); });
  return future.get();
}

// A whole run: `work(linked)` on the loop, where `linked` follows `token` and is cancelled
// once the work has returned, so whatever the run left behind (work a limit abandoned) is
// told to stop as the run ends.
template <class Work>
auto RunSync(CancelToken token, Work work) {
  auto linked = std::make_shared<CancelSource>(token);
  struct EndRun {
    std::shared_ptr<CancelSource> source;
    ~EndRun() { source->Cancel(); }
  } end{linked};
  return RunSync(work(linked->Token()));
}

}  // namespace Halvorn::Client::Util
