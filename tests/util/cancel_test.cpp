/*
 * Checks cancellation from both ends: a source is cancelled by hand, by a timer or through a
 * parent, and its tokens and registered callbacks must show it. Most cases register a callback
 * that counts or sets a flag, cancel, and then read the result. A registration object keeps its
 * callback alive, so the tests hold it in a named variable even where they do not use it again.
 * The later cases use threads and real delays to pin down what Reset waits for and which deadline
 * counts.
 */
#include "support/eventually.h"
#include "util/cancel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

using ZcTest::Eventually;

// The text is compared exactly, so the one-l spelling of "canceled" is part of the contract. FAIL
// covers the case where nothing is thrown.
TEST(Cancel, ExceptionHasThePlatformMessage) {
  CancelSource source;
  source.Cancel();
  try {
    source.Token().ThrowIfCancellationRequested();
    FAIL() << "no exception";
  } catch (const OperationCancelled& e) {
    EXPECT_STREQ(e.what(), "The operation was canceled.");
  }
}

// A token without a source accepts a callback but gives back an inactive registration, so callers
// need no special case for it.
TEST(Cancel, DefaultTokenNeverCancels) {
  CancelToken token;
  EXPECT_FALSE(token.CanBeCanceled());
  EXPECT_FALSE(token.IsCancellationRequested());
  bool ran = false;
  auto reg = token.Register([&] { ran = true; });
  EXPECT_FALSE(reg.Active());
  EXPECT_FALSE(ran);
}

// Two callbacks and two Cancel calls give 2. A second Cancel that ran them again would give 4.
TEST(Cancel, CallbacksRunOnceAndCancelIsIdempotent) {
  CancelSource source;
  int calls = 0;
  auto a = source.Token().Register([&] { ++calls; });
  auto b = source.Token().Register([&] { ++calls; });
  source.Cancel();
  source.Cancel();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(source.Token().IsCancellationRequested());
}

// No further Cancel will come, so Register itself has to run the callback before it returns.
TEST(Cancel, RegisteringOnACancelledTokenRunsAtOnce) {
  CancelSource source;
  source.Cancel();
  bool ran = false;
  auto reg = source.Token().Register([&] { ran = true; });
  EXPECT_TRUE(ran);
}

// The weights tell which callback ran: 1 for the one dropped at the end of its scope, 10 for the
// kept one, 100 for the one reset. Exactly 10 proves that both others are gone; 11 or 110 would
// name the culprit.
TEST(Cancel, DroppedRegistrationNeverRuns) {
  CancelSource source;
  int calls = 0;
  {
    auto reg = source.Token().Register([&] { ++calls; });
  }
  auto kept = source.Token().Register([&] { calls += 10; });
  auto reset = source.Token().Register([&] { calls += 100; });
  reset.Reset();
  source.Cancel();
  EXPECT_EQ(calls, 10);
}

TEST(Cancel, MovedRegistrationStaysRegistered) {
  CancelSource source;
  int calls = 0;
  CancelRegistration outer;
  {
    auto reg = source.Token().Register([&] { ++calls; });
    // The moved-from registration is destroyed at the closing brace and must not take the callback
    // with it, since outer now owns it.
    outer = std::move(reg);
  }
  source.Cancel();
  EXPECT_EQ(calls, 1);
}

TEST(Cancel, LinkedChildrenFollowTheirParents) {
  CancelSource parent;
  CancelSource other;
  CancelSource child(parent.Token());
  // Linked to two parents; cancelling either one is enough, as other shows below.
  CancelSource both(parent.Token(), other.Token());
  CancelSource grandchild(child.Token());

  child.Cancel();  // a child never cancels its parent
  EXPECT_FALSE(parent.IsCancellationRequested());
  EXPECT_TRUE(grandchild.IsCancellationRequested());

  other.Cancel();
  EXPECT_TRUE(both.IsCancellationRequested());

  // A fresh chain is needed here because child and grandchild above are already cancelled and
  // could not show that a cancel travels down two levels.
  CancelSource parent2;
  CancelSource child2(parent2.Token());
  CancelSource grand2(child2.Token());
  parent2.Cancel();
  EXPECT_TRUE(child2.IsCancellationRequested());
  EXPECT_TRUE(grand2.IsCancellationRequested());
}

// The parent will not signal again, so the link must pick up its state while the child is being
// constructed.
TEST(Cancel, ChildOfACancelledParentStartsCancelled) {
  CancelSource parent;
  parent.Cancel();
  CancelSource child(parent.Token());
  EXPECT_TRUE(child.IsCancellationRequested());
}

TEST(Cancel, DestroyedChildIsUnlinked) {
  CancelSource parent;
  CancelToken childToken;
  {
    CancelSource child(parent.Token());
    childToken = child.Token();
  }
  parent.Cancel();
  // The token outlives its source but no longer hears the parent.
  EXPECT_FALSE(childToken.IsCancellationRequested());
}

// Callbacks run on the thread that calls Cancel. The plain canceller variable can be read without
// a lock because join orders the write before the read.
TEST(Cancel, CancelFromAnotherThread) {
  CancelSource source;
  std::atomic<std::thread::id> where{};
  auto reg = source.Token().Register([&] { where = std::this_thread::get_id(); });
  std::thread::id canceller;
  std::thread t([&] {
    canceller = std::this_thread::get_id();
    source.Cancel();
  });
  t.join();
  EXPECT_TRUE(source.IsCancellationRequested());
  EXPECT_EQ(where.load(), canceller);
}

// Four threads race to cancel the same source. The count must be 8, one per callback, not up to
// 32; fifty rounds give the race more chances to show.
TEST(Cancel, ConcurrentCancelsRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    CancelSource source;
    std::atomic<int> calls{0};
    std::vector<CancelRegistration> regs;
    for (int i = 0; i < 8; ++i) regs.push_back(source.Token().Register([&] { ++calls; }));
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([&] { source.Cancel(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 8);
  }
}

TEST(Cancel, ResetWaitsForACallbackRunningElsewhere) {
  CancelSource source;
  std::mutex m;
  std::condition_variable cv;
  bool started = false, release = false;
  std::atomic<bool> finished{false};
  // The callback parks on the canceller thread until release is set. Waiting on cv gives up the
  // mutex, which lets the test thread see started and later set release.
  auto reg = source.Token().Register([&] {
    {
      std::unique_lock lock(m);
      started = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
    finished = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return started; });
  }
  std::atomic<bool> resetReturned{false};
  std::thread resetter([&] {
    reg.Reset();
    // Once Reset returns, the callback is over.
    EXPECT_TRUE(finished.load());
    resetReturned = true;
  });
  // Gives Reset time to return too early. A slow start of the resetter cannot make the check fail,
  // because resetReturned is still false then.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(resetReturned.load());
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  canceller.join();
  resetter.join();
  EXPECT_TRUE(resetReturned.load());
}

// The exception to the waiting rule: a Reset on the thread that runs the callback would otherwise
// wait for itself for ever. reg is declared first so that the lambda can refer to it.
TEST(Cancel, ResetInsideItsOwnCallbackDoesNotDeadlock) {
  CancelSource source;
  CancelRegistration reg;
  bool ran = false;
  reg = source.Token().Register([&] {
    ran = true;
    reg.Reset();
  });
  source.Cancel();
  EXPECT_TRUE(ran);
}

TEST(Cancel, CancelAfterFires) {
  CancelSource source;
  std::atomic<bool> heard{false};
  auto reg = source.Token().Register([&] { heard = true; });
  source.CancelAfter(20ms);
  EXPECT_TRUE(Eventually([&] { return heard.load(); }));
}

// Checked straight after the call with no wait, so a zero delay may not go through a later timer
// tick.
TEST(Cancel, CancelAfterZeroCancelsAtOnce) {
  CancelSource source;
  source.CancelAfter(0ms);
  EXPECT_TRUE(source.IsCancellationRequested());
}

TEST(Cancel, DestroyedSourceStopsItsTimer) {
  CancelToken token;
  {
    CancelSource source;
    token = source.Token();
    source.CancelAfter(30ms);
  }
  // Five times the 30 ms deadline, so a timer that survived its source would have fired by now.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(token.IsCancellationRequested());
}

// The second call moves the deadline from 30 ms to an hour; at 150 ms the first would be long
// past.
TEST(Cancel, LaterDeadlineReplacesEarlier) {
  CancelSource source;
  source.CancelAfter(30ms);
  source.CancelAfter(std::chrono::hours(1));
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(source.IsCancellationRequested());
}

TEST(Cancel, ManyDeadlinesInAnyOrderFireAndDroppedOnesDoNot) {
  // Deadlines in falling, rising and mixed order share one timer.
  const int delays[] = {90, 10, 50, 5, 70, 30, 5, 110, 20, 60};
  std::vector<CancelSource> sources(std::size(delays));
  for (std::size_t i = 0; i < sources.size(); ++i) sources[i].CancelAfter(std::chrono::milliseconds(delays[i]));
  CancelToken dropped;
  {
    CancelSource gone;
    dropped = gone.Token();
    // 15 ms falls between the other deadlines, the longest of which is 110 ms. Once every source
    // has fired, this one would have fired too, so no extra sleep is needed.
    gone.CancelAfter(15ms);
  }
  EXPECT_TRUE(Eventually([&] {
    for (auto& s : sources)
      if (!s.IsCancellationRequested()) return false;
    return true;
  }));
  EXPECT_FALSE(dropped.IsCancellationRequested());
}

// The return value says whether this call cancelled something: false for an empty slot, true for
// an armed one, false again once its source is cancelled.
TEST(CancelSlot, CancelsOnlyAnArmedSource) {
  CancelSlot slot;
  EXPECT_FALSE(slot.CancelIfArmed());
  auto watch = std::make_shared<CancelSource>();
  slot.Set(watch);
  EXPECT_TRUE(slot.CancelIfArmed());
  EXPECT_TRUE(watch->IsCancellationRequested());
  // Already cancelled: the next press goes to the run.
  EXPECT_FALSE(slot.CancelIfArmed());
  slot.Clear();
  EXPECT_EQ(slot.Get(), nullptr);
}

}  // namespace
}  // namespace Halvorn::Client::Util
