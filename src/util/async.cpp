#include "util/async.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include "util/immortal.h"

namespace Halvorn::Client::Util {

namespace {

std::atomic<unsigned> g_requestedThreads{0};

// The work is I/O-bound coroutines (blocking calls go to the offload pool). Two threads let
// one TLS handshake run while the other keeps the sockets moving; more only add wake-ups,
// since every completion may rouse an idle thread (measured: spawn-and-reap through the
// runner costs about 1.4x a bare spawn with two threads and 2x with four).
unsigned PoolThreads() {
  if (unsigned requested = g_requestedThreads.load()) return requested;
  return 2;
}

// Threads for blocking calls. It grows on demand (up to a cap) so concurrent lookups do
// not wait for each other; its threads are detached and never joined, because a call
// such as a read of the terminal may never return.
class BlockingPool {
 public:
  void Submit(detail::Job job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    if (queue_.size() > idle_ && threads_ < MaxThreads) {
      ++threads_;
      lock.unlock();
      std::thread([this] { Loop(); }).detach();
      return;
    }
    lock.unlock();
    ready_.notify_one();
  }

 private:
  static constexpr std::size_t MaxThreads = 64;

  void Loop() {
    // Signals are for the worker pool's signal handling, not for these threads.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      detail::Job job;
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        ready_.wait(lock, [&] { return !queue_.empty(); });
        --idle_;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<detail::Job> queue_;
  std::size_t idle_ = 0;
  std::size_t threads_ = 0;
};

BlockingPool& Blocking() {
  static detail::Immortal<BlockingPool> pool;
  return pool.Get();
}

}  // namespace

void SetWorkerPoolThreads(unsigned threads) { g_requestedThreads.store(std::clamp(threads, 1u, 64u)); }

asio::thread_pool& WorkerPool() {
  static detail::Immortal<asio::thread_pool> pool(static_cast<std::size_t>(PoolThreads()));
  return pool.Get();
}

asio::any_io_executor PoolExecutor() { return WorkerPool().get_executor(); }

bool IsCancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const OperationCancelled&) {
    return true;
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

namespace detail {

void SubmitBlocking(Job job) { Blocking().Submit(std::move(job)); }

struct Completion::Waiter {
  virtual ~Waiter() = default;
  virtual void Resume() = 0;
};

namespace {

template <class Handler>
struct WaiterOf final : Completion::Waiter {
  explicit WaiterOf(Handler h) : handler(std::move(h)) {}
  void Resume() override {
    // Always through the waiter's own executor: the thread that sets the event (an
    // offload thread, a signal handler) must never run the coroutine inline.
    auto executor = asio::get_associated_executor(handler, PoolExecutor());
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

}  // namespace

Completion::Completion() = default;
Completion::~Completion() = default;

void Completion::Set() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    waiter = std::move(waiter_);
  }
  if (waiter) waiter->Resume();
}

void Completion::Wake() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(mutex_);
    // A wake is for the waiter of the moment (or the one about to wait): it must not end a
    // later wait, such as a task's settling after an await that gave up on cancellation.
    if (waiter_)
      waiter = std::move(waiter_);
    else
      woken_ = true;
  }
  if (waiter) waiter->Resume();
}

bool Completion::IsSet() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> Completion::Wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(mutex_);
        if (set_ || woken_) {
          woken_ = false;
          lock.unlock();
          waiter->Resume();
          return;
        }
        waiter_ = std::move(waiter);
      },
      asio::use_awaitable);
}

asio::awaitable<bool> WaitOrCancel(std::shared_ptr<Completion> done, CancelToken token) {
  if (done->IsSet()) co_return true;
  auto registration = token.Register([done] { done->Wake(); });
  co_await done->Wait();
  registration.Reset();
  co_return done->IsSet();
}

}  // namespace detail

CancelSource LimitedSource(const CancelToken& parent, std::chrono::milliseconds limit,
                           const std::shared_ptr<Clock>& clock) {
  CancelSource source(parent);
  source.CancelAfter(limit, clock);
  return source;
}

namespace {

// One entry in the clock's timer table, forgotten again when `token` wins.
asio::awaitable<void> WaitForTimer(std::shared_ptr<Clock> clock, Clock::TimePoint at, CancelToken token) {
  auto done = std::make_shared<detail::Completion>();
  const Clock::TimerId timer = clock->CallAt(at, [done] { done->Set(); });
  if (!co_await detail::WaitOrCancel(done, token)) {
    clock->Cancel(timer);
    throw OperationCancelled();
  }
}

}  // namespace

asio::awaitable<void> Delay(std::shared_ptr<Clock> clock, std::chrono::milliseconds delay, CancelToken token) {
  token.ThrowIfCancellationRequested();
  const Clock::TimePoint at = clock->After(delay);
  co_await WaitForTimer(std::move(clock), at, std::move(token));
}

asio::awaitable<void> SleepUntil(std::shared_ptr<Clock> clock, Clock::TimePoint deadline, CancelToken token) {
  token.ThrowIfCancellationRequested();
  if (deadline <= clock->Now()) co_return;
  co_await WaitForTimer(std::move(clock), deadline, std::move(token));
}

asio::awaitable<void> Delay(std::chrono::milliseconds delay, CancelToken token) {
  co_await Delay(SteadyClock(), delay, std::move(token));
}

// ---- CancelBridge ----

struct CancelBridge::State {
  State(asio::any_io_executor ex, asio::cancellation_type t) : executor(std::move(ex)), type(t) {}
  asio::cancellation_signal signal;
  asio::any_io_executor executor;
  asio::cancellation_type type;
  std::atomic<bool> live{true};
};

CancelBridge::CancelBridge(const CancelToken& token, asio::any_io_executor executor, asio::cancellation_type type)
    : state_(std::make_shared<State>(std::move(executor), type)) {
  std::weak_ptr<State> weak = state_;
  registration_ = token.Register([weak] {
    if (auto s = weak.lock()) {
      asio::post(s->executor, [s] {
        if (s->live.load()) s->signal.emit(s->type);
      });
    }
  });
}

CancelBridge::~CancelBridge() {
  registration_.Reset();
  state_->live.store(false);
}

asio::cancellation_slot CancelBridge::Slot() { return state_->signal.slot(); }

}  // namespace Halvorn::Client::Util
