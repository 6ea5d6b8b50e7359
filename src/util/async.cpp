#include "util/async.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <map>
#include <thread>

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

#include "util/immortal.h"

namespace Halvorn::Client::Util {

namespace {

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

// Never destroyed, and the only object of the program that is not: its threads may be blocked
// for ever in a call that cannot be cancelled (a read of the terminal; getaddrinfo until the
// resolver gives up) while the process ends. What they run owns its state (an Outcome shared
// with the waiter), so nothing of a run is touched after the run.
BlockingPool& Blocking() {
  static detail::Immortal<BlockingPool> pool;
  return pool.Get();
}

// Set by SetComputeThreads; otherwise half the cores, two to four: twelve handshakes begun
// together are about 25 ms of CPU, which two threads stretch and more than four do not shorten.
constexpr unsigned ComputeDefault = ~0u;
std::atomic<unsigned> g_computeThreads{ComputeDefault};

unsigned ComputeThreads() {
  const unsigned set = g_computeThreads.load();
  if (set != ComputeDefault) return set;
  return std::clamp(std::thread::hardware_concurrency() / 2, 2u, 4u);
}

// A few threads for the CPU of TLS handshakes, so that twelve handshakes at once do not queue
// on the loop. Joined when the loop ends: every call is short.
class ComputePool {
 public:
  ~ComputePool() { End(); }

  bool Submit(detail::Job job, std::uint64_t order) {
    std::unique_lock lock(mutex_);
    if (ended_) return false;
    if (threads_.empty()) {
      const unsigned count = ComputeThreads();
      if (count == 0) return false;
      sigset_t all;
      sigfillset(&all);
      sigset_t previous;
      pthread_sigmask(SIG_BLOCK, &all, &previous);
      for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { Loop(); });
      pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    queue_.emplace(order, std::move(job));
    lock.unlock();
    ready_.notify_one();
    return true;
  }

  // Runs what was submitted, then joins the threads.
  void End() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
      threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void Loop() {
    for (;;) {
      detail::Job job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !queue_.empty() || ended_; });
        if (queue_.empty()) return;
        job = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::multimap<std::uint64_t, detail::Job> queue_;
  std::vector<std::thread> threads_;
  bool ended_ = false;
};

ComputePool& Computing() {
  static ComputePool pool;
  return pool;
}

// The one lock of every Completion and the list of their parked waiters.
std::mutex& CompletionMutex() {
  static std::mutex mutex;
  return mutex;
}
detail::Completion* g_parked = nullptr;

}  // namespace

std::uint64_t NextComputeOrder() {
  static std::atomic<std::uint64_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed);
}

void SetComputeThreads(unsigned threads) { g_computeThreads.store(std::min(threads, 16u)); }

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
bool SubmitCompute(Job job, std::uint64_t order) { return Computing().Submit(std::move(job), order); }
void EndComputePool() { Computing().End(); }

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
    auto executor = asio::get_associated_executor(handler, LoopExecutor());
    asio::post(executor, std::move(handler));
  }
  Handler handler;
};

}  // namespace

Completion::Completion() = default;

Completion::~Completion() {
  std::lock_guard lock(CompletionMutex());
  if (waiter_) Unpark();
}

// Under CompletionMutex().
void Completion::ParkWaiter(std::unique_ptr<Waiter> waiter) {
  waiter_ = std::move(waiter);
  prevParked_ = nullptr;
  nextParked_ = g_parked;
  if (g_parked) g_parked->prevParked_ = this;
  g_parked = this;
}

// Under CompletionMutex().
std::unique_ptr<Completion::Waiter> Completion::Unpark() {
  if (!waiter_) return nullptr;
  if (prevParked_)
    prevParked_->nextParked_ = nextParked_;
  else
    g_parked = nextParked_;
  if (nextParked_) nextParked_->prevParked_ = prevParked_;
  prevParked_ = nextParked_ = nullptr;
  return std::move(waiter_);
}

void Completion::Set() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(CompletionMutex());
    if (set_) return;
    set_ = true;
    waiter = Unpark();
  }
  if (waiter) waiter->Resume();
}

void Completion::Wake() {
  std::unique_ptr<Waiter> waiter;
  {
    std::lock_guard lock(CompletionMutex());
    // A wake is for the waiter of the moment (or the one about to wait): it must not end a
    // later wait, such as a task's settling after an await that gave up on cancellation.
    if (waiter_)
      waiter = Unpark();
    else
      woken_ = true;
  }
  if (waiter) waiter->Resume();
}

bool Completion::IsSet() const {
  std::lock_guard lock(CompletionMutex());
  return set_;
}

asio::awaitable<void> Completion::Wait() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        auto waiter = std::make_unique<WaiterOf<decltype(handler)>>(std::move(handler));
        std::unique_lock lock(CompletionMutex());
        if (set_ || woken_) {
          woken_ = false;
          lock.unlock();
          waiter->Resume();
          return;
        }
        // One waiter at a time: a second would unlink the first.
        if (waiter_) std::terminate();
        ParkWaiter(std::move(waiter));
      },
      asio::use_awaitable);
}

void AbandonParkedWaits() {
  // Taken out under the lock, destroyed outside it: destroying a waiter unwinds its coroutine
  // (through the loop), which may destroy other events.
  std::vector<std::unique_ptr<Completion::Waiter>> abandoned;
  {
    std::lock_guard lock(CompletionMutex());
    Completion* c = g_parked;
    while (c) {
      Completion* next = c->nextParked_;
      if (c->abandonable_) abandoned.push_back(c->Unpark());
      c = next;
    }
  }
  abandoned.clear();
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

namespace detail {

struct CancelBridge::State {
  explicit State(asio::any_io_executor ex) : executor(std::move(ex)) {}
  asio::cancellation_signal signal;
  asio::any_io_executor executor;
  bool live = true;  // read and written on the loop only
};

CancelBridge::CancelBridge(const CancelToken& token, asio::any_io_executor executor)
    : state_(std::make_shared<State>(std::move(executor))) {
  std::weak_ptr<State> weak = state_;
  // The token may be cancelled on any thread (a signal, a virtual clock, the thread that
  // ends the loop): the emission always goes through the loop.
  registration_ = token.Register([weak] {
    if (auto s = weak.lock()) {
      asio::post(s->executor, [s] {
        if (s->live) s->signal.emit(asio::cancellation_type::terminal);
      });
    }
  });
}

CancelBridge::~CancelBridge() {
  registration_.Reset();
  state_->live = false;
}

asio::cancellation_slot CancelBridge::Slot() { return state_->signal.slot(); }

}  // namespace detail

}  // namespace Halvorn::Client::Util
