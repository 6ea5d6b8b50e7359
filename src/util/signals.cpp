#include "util/signals.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <mutex>

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "util/async.h"

namespace Halvorn::Client::Util {

namespace {

// Ends the process by `signal` with its default action, from any thread (also one that blocks
// every signal, as the pools' threads do).
[[noreturn]] void EndBySignal(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal, &action, nullptr);
  // Delivered to this thread, unblocked for it.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
  // Not reached for a signal whose default ends the process; for any other, end anyway.
  std::_Exit(128 + signal);
}

}  // namespace

struct CtrlCHook::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(std::function<void()> callback)
      : signals(LoopExecutor(), SIGINT), onCtrlC(std::move(callback)) {}

  void Arm() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int) {
      if (ec) return;  // cancelled: the hook is gone
      {
        std::lock_guard lock(self->mutex);
        if (self->stopped) {
          // Kept until exit: keep waiting, so the registration (and with it the caught SIGINT)
          // stays; the callback's objects may be gone.
          if (self->kept) self->Arm();
          return;
        }
        self->presses.fetch_add(1);
        try {
          self->onCtrlC();
        } catch (...) {
          // The handler must keep working for the next press.
        }
      }
      self->Arm();
    });
  }

  asio::signal_set signals;
  std::function<void()> onCtrlC;
  // Held while the callback runs on the loop, so that the destructor (on main, after the run)
  // can wait for it: the one thread-crossing state here.
  std::mutex mutex;
  bool stopped = false;
  bool kept = false;  // SIGINT stays caught after the hook is gone
  std::atomic<int> presses{0};
};

CtrlCHook::CtrlCHook(std::function<void()> onCtrlC) : impl_(std::make_shared<Impl>(std::move(onCtrlC))) {
  asio::post(impl_->signals.get_executor(), [impl = impl_] { impl->Arm(); });
}

void CtrlCHook::KeepUntilExit() {
  std::lock_guard lock(impl_->mutex);
  impl_->kept = true;
}

CtrlCHook::~CtrlCHook() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopped = true;
    // The pending wait holds the state (and the signal set) alive from here on.
    if (impl_->kept) return;
  }
  // Removing the last registration of SIGINT restores its default action.
  asio::post(impl_->signals.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->signals.cancel(ignored);
    impl->signals.clear(ignored);
  });
}

int CtrlCHook::Presses() const { return impl_->presses.load(); }

struct TerminationHook::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(std::function<void()> callback)
      : signals(LoopExecutor(), SIGTERM, SIGHUP), beforeExit(std::move(callback)) {}

  void Arm() {
    signals.async_wait([self = shared_from_this()](const boost::system::error_code& ec, int signal) {
      if (ec) return;  // cancelled: the hook is gone
      try {
        self->beforeExit();
      } catch (...) {
        // Ending by the signal matters more than what failed on the way.
      }
      EndBySignal(signal);
    });
  }

  asio::signal_set signals;
  std::function<void()> beforeExit;
};

TerminationHook::TerminationHook(std::function<void()> beforeExit)
    : impl_(std::make_shared<Impl>(std::move(beforeExit))) {
  // The signal set caught both signals when it was made; one that comes before the wait is
  // armed is kept for it.
  asio::post(impl_->signals.get_executor(), [impl = impl_] { impl->Arm(); });
}

TerminationHook::~TerminationHook() {
  // Removing the last registration of each signal restores its default action.
  asio::post(impl_->signals.get_executor(), [impl = impl_] {
    boost::system::error_code ignored;
    impl->signals.cancel(ignored);
    impl->signals.clear(ignored);
  });
}

void IgnoreSigpipe() {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace Halvorn::Client::Util
