#include "support/eventually.h"
#include "util/signals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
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
