#include "support/eventually.h"
#include "util/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <unistd.h>

#include "util/cancel.h"

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

using ZcTest::Eventually;

TEST(CtrlCHook, PressesReachTheCallbackAndDoNotEndTheProcess) {
  CancelSource run;
  CancelSlot watch;
  auto watchSource = std::make_shared<CancelSource>();
  watch.Set(watchSource);
  {
    // The handler the entry point installs: the watch first, then the run.
    CtrlCHook hook([&] {
      if (!watch.CancelIfArmed()) run.Cancel();
    });
    // Give the hook a moment to be armed on its strand.
    std::this_thread::sleep_for(20ms);
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(Eventually([&] { return hook.Presses() == 1; }));
    EXPECT_TRUE(watchSource->IsCancellationRequested());
    EXPECT_FALSE(run.IsCancellationRequested());
    ::kill(::getpid(), SIGINT);
    ASSERT_TRUE(Eventually([&] { return hook.Presses() == 2; }));
    EXPECT_TRUE(run.IsCancellationRequested());
  }
}

TEST(CtrlCHook, KeptUntilExitSigintStaysCaughtAfterTheHookIsGone) {
  std::atomic<int> calls{0};
  {
    CtrlCHook hook([&] { ++calls; });
    hook.KeepUntilExit();
    std::this_thread::sleep_for(20ms);
  }
  // The way out of a run: the hook is gone, the process has not ended yet. A Ctrl+C now must
  // not end it (with the default action this test program would die here).
  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGINT);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(calls.load(), 0);  // the callback's objects may be gone: it is never called again
  ASSERT_EQ(::sigaction(SIGINT, nullptr, &now), 0);
  EXPECT_NE(now.sa_handler, SIG_DFL);
}

TEST(TerminationHookDeathTest, EachSignalRunsTheCallbackAndThenEndsTheProcessByIt) {
  // The process has worker threads; the child starts afresh instead of being forked from them.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(
        {
          TerminationHook hook([] { std::fputs("the tools are gone\n", stderr); });
          std::this_thread::sleep_for(20ms);
          ::kill(::getpid(), signal);
          std::this_thread::sleep_for(10s);
          std::exit(0);  // the signal was lost
        },
        testing::KilledBySignal(signal), "the tools are gone");
  }
}

TEST(IgnoreSigpipe, WritingToAClosedPipeGivesEpipe) {
  IgnoreSigpipe();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

}  // namespace
}  // namespace Halvorn::Client::Util
