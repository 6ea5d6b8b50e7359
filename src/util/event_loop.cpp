#include "util/event_loop.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <pthread.h>

namespace Halvorn::Client::Util {

namespace detail {
// In async.cpp: resumes no parked coroutine again; destroys their waits instead.
void AbandonParkedWaits();
// In async.cpp: runs what the compute pool holds, then joins its threads.
void EndComputePool();
// In clock.cpp: the steady clock lets go of its loop timer.
void ReleaseSteadyTimer();
}  // namespace detail

namespace {

// The mutexes below are the loop's own bookkeeping, shared with the thread that ends the loop
// (main); no coroutine takes them.
class EventLoop {
 public:
  EventLoop() : context_(std::in_place, 1), guard_(asio::make_work_guard(*context_)) {
    // Signals go to main and to asio's signal handling, never to this thread.
    sigset_t all;
    sigfillset(&all);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    thread_ = std::thread([this] {
      id_.store(std::this_thread::get_id());
      context_->run();
    });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  ~EventLoop() { End(std::chrono::milliseconds(0)); }

  asio::any_io_executor Executor() { return context_->get_executor(); }
  bool OnThread() const { return id_.load() == std::this_thread::get_id(); }
  CancelToken Token() const { return root_.Token(); }

  void Started() { live_.fetch_add(1, std::memory_order_relaxed); }
  void Ended() {
    if (live_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      std::lock_guard lock(mutex_);
      idle_.notify_all();
    }
  }
  std::size_t Live() const { return live_.load(std::memory_order_acquire); }

  void End(std::chrono::milliseconds grace) {
    {
      std::lock_guard lock(mutex_);
      if (ended_) return;
      ended_ = true;
    }
    if (OnThread()) std::terminate();  // the loop cannot end itself
    // Everything still running is told to stop, and gets a moment to do so.
    root_.Cancel();
    {
      std::unique_lock lock(mutex_);
      idle_.wait_for(lock, grace, [&] { return Live() == 0; });
    }
    // A handshake step on the compute pool uses its connection until it returns.
    detail::EndComputePool();
    // What is left waits for something that will not come: its waits are destroyed, which
    // unwinds its coroutines through the loop; two rounds let that unwinding run.
    asio::io_context* context = &*context_;
    asio::post(*context, [context] {
      detail::AbandonParkedWaits();
      detail::ReleaseSteadyTimer();
      asio::post(*context, [context] { asio::post(*context, [context] { context->stop(); }); });
    });
    guard_.reset();
    if (thread_.joinable()) thread_.join();
    // Destroying the context destroys every operation still pending, with the coroutines
    // that wait for them.
    context_.reset();
  }

 private:
  std::optional<asio::io_context> context_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::thread thread_;
  std::atomic<std::thread::id> id_{};
  CancelSource root_;
  std::atomic<std::size_t> live_{0};
  std::mutex mutex_;
  std::condition_variable idle_;
  bool ended_ = false;
};

// Made on first use; a process that did not end it explicitly ends it with its statics.
class LoopHolder {
 public:
  EventLoop& Get() {
    std::call_once(once_, [this] { loop_.store(new EventLoop()); });
    return *loop_.load();
  }
  EventLoop* IfStarted() { return loop_.load(); }
  ~LoopHolder() { delete loop_.load(); }

 private:
  std::once_flag once_;
  std::atomic<EventLoop*> loop_{nullptr};
};

LoopHolder& Holder() {
  static LoopHolder holder;
  return holder;
}

}  // namespace

asio::any_io_executor LoopExecutor() { return Holder().Get().Executor(); }

bool OnLoopThread() {
  EventLoop* loop = Holder().IfStarted();
  return loop && loop->OnThread();
}

void EndLoop(std::chrono::milliseconds grace) {
  if (EventLoop* loop = Holder().IfStarted()) loop->End(grace);
}

std::size_t LiveTasks() {
  EventLoop* loop = Holder().IfStarted();
  return loop ? loop->Live() : 0;
}

namespace detail {

CancelToken LoopToken() { return Holder().Get().Token(); }
void TaskStarted() { Holder().Get().Started(); }
void TaskEnded() { Holder().Get().Ended(); }

}  // namespace detail

}  // namespace Halvorn::Client::Util
