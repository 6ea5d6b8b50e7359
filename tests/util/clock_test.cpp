// The clock seam: deadlines, delays, time limits and stopwatches on a virtual clock move only
// when the test advances it, in the order of their times; the steady clock still drives the
// forms without a clock.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <vector>

#include <boost/asio/use_future.hpp>

#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/stopwatch.h"

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;
using ZcTest::Eventually;
using ZcTest::VirtualClock;

// Starts the work on the loop and returns at once, leaving the test thread free to advance the
// clock, which RunSync would block. A failure of the work is rethrown by the future's get().
template <class T>
std::future<T> Begin(asio::awaitable<T> work) {
  return asio::co_spawn(LoopExecutor(), std::move(work), asio::use_future);
}

TEST(VirtualClock, DeadlinesFireInTheOrderOfTheirTimesAndOnlyWhenDue) {
  auto clock = std::make_shared<VirtualClock>();
  std::vector<int> order;
  std::mutex mutex;
  auto note = [&](int n) {
    std::lock_guard lock(mutex);
    order.push_back(n);
  };
  CancelSource late, early, middle;
  auto r1 = late.Token().Register([&] { note(3); });
  auto r2 = early.Token().Register([&] { note(1); });
  auto r3 = middle.Token().Register([&] { note(2); });
  // Armed out of order on purpose: the clock sorts its timers by time first, and the id only
  // breaks ties.
  late.CancelAfter(30s, clock);
  early.CancelAfter(10s, clock);
  middle.CancelAfter(20s, clock);
  clock->Advance(9s);
  EXPECT_FALSE(early.IsCancellationRequested());
  // Brings the clock to exactly 10s; a timer whose time equals the target counts as due.
  clock->Advance(1s);
  EXPECT_TRUE(early.IsCancellationRequested());
  EXPECT_FALSE(middle.IsCancellationRequested());
  // One step passes both 20s and 30s, and each of those deadlines fires with the clock reading its
  // own time.
  clock->Advance(1h);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(clock->Elapsed(), 10s + 1h);
}

TEST(VirtualClock, ADestroyedOrReplacedDeadlineNeverFires) {
  auto clock = std::make_shared<VirtualClock>();
  CancelSource replaced;
  replaced.CancelAfter(5s, clock);
  replaced.CancelAfter(50s, clock);  // replaces the first
  {
    CancelSource gone;
    gone.CancelAfter(5s, clock);
  }
  // Three deadlines were armed, but replacing one and destroying the source of another removed
  // their timers, leaving only the one at 50s.
  EXPECT_EQ(clock->PendingTimers(), 1u);
  clock->Advance(10s);
  EXPECT_FALSE(replaced.IsCancellationRequested());
  // 10s + 40s reaches the replacement's 50s exactly.
  clock->Advance(40s);
  EXPECT_TRUE(replaced.IsCancellationRequested());
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(VirtualClock, DelayWaitsForVirtualTimeOnly) {
  auto clock = std::make_shared<VirtualClock>();
  auto done = Begin(Delay(clock, 24h, CancelToken{}));
  // The delay starts on the loop, so its timer must exist before time moves. Advancing first would
  // make it count its 24h from the later reading, and the steps below would not reach it.
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(24h - 1s);
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  clock->Advance(1s);
  // The timer fires inside Advance, but the coroutine may finish on another thread, so this allows
  // it some real time.
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  done.get();
}

TEST(VirtualClock, CancelledDelayLeavesNoTimer) {
  auto clock = std::make_shared<VirtualClock>();
  CancelSource caller;
  auto done = Begin(Delay(clock, 1h, caller.Token()));
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  caller.Cancel();
  // Blocks until the coroutine has ended, so the timer count below is read after its cleanup.
  EXPECT_THROW(done.get(), OperationCancelled);
  EXPECT_EQ(clock->PendingTimers(), 0u);
}

TEST(VirtualClock, WithTimeoutExpiresAtTheVirtualLimit) {
  auto clock = std::make_shared<VirtualClock>();
  auto work = [](CancelToken t) -> asio::awaitable<int> {
    co_await Delay(10h, t);  // real time: only the limit's cancellation ends it
    co_return 1;
  };
  auto done = Begin(WithTimeout(clock, 8s, CancelToken{}, work));
  // The single timer is the 8s limit, because the work's own delay runs on real time.
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(8s);
  EXPECT_THROW(done.get(), TimeoutError);
}

TEST(VirtualClock, AbandonedWorkReturnsAtTheVirtualLimit) {
  auto clock = std::make_shared<VirtualClock>();
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto work = [release](CancelToken) -> asio::awaitable<int> {
    while (!release->load()) co_await Delay(1ms, CancelToken{});  // ignores its token
    co_return 7;
  };
  auto done = Begin(RunAbandonableWithin(clock, 45s, CancelToken{}, work));
  ASSERT_TRUE(Eventually([&] { return clock->PendingTimers() == 1; }));
  clock->Advance(45s);
  // The release flag is still false, so the error is delivered while the work is looping.
  EXPECT_THROW(done.get(), TimeoutError);
  *release = true;
}

TEST(VirtualClock, StopwatchReadsVirtualTime) {
  auto clock = std::make_shared<VirtualClock>();
  Stopwatch watch(clock);
  clock->Advance(1234567us);
  // 1234567us is 1234.567ms, which ElapsedMs rounds to one decimal.
  EXPECT_EQ(ElapsedMs(watch), 1234.6);
  watch.Restart();
  EXPECT_EQ(ElapsedMs(watch), 0.0);
}

TEST(VirtualClock, UtcFollowsVirtualTime) {
  auto clock = std::make_shared<VirtualClock>(*Contracts::Instant::FromParts(2026, 3, 1, 12, 0, 0), "Europe/Berlin");
  // A day after 1 March 12:00 is 2 March 12:00 in UTC; the zone name does not shift the reading.
  clock->Advance(24h);
  EXPECT_EQ(clock->UtcNow(), *Contracts::Instant::FromParts(2026, 3, 2, 12, 0, 0));
  EXPECT_EQ(clock->TimeZoneName(), "Europe/Berlin");
}

TEST(VirtualClock, ATimerForAPassedTimeFiresAtOnceButNotInline) {
  auto clock = std::make_shared<VirtualClock>();
  std::atomic<bool> fired{false};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> inline_{false};
  clock->CallAt(clock->Now(), [&] {
    // Written before fired, so once the test sees fired this flag has its final value. Both are
    // locals of the test, which therefore waits for the callback before it returns.
    inline_ = std::this_thread::get_id() == caller;
    fired = true;
  });
  ASSERT_TRUE(Eventually([&] { return fired.load(); }));
  EXPECT_FALSE(inline_);
}

TEST(LimitedSource, FollowsTheParentAndItsLimit) {
  auto clock = std::make_shared<VirtualClock>();
  CancelSource parent;
  CancelSource byLimit = LimitedSource(parent.Token(), 2s, clock);
  CancelSource byParent = LimitedSource(parent.Token(), 1h, clock);
  clock->Advance(2s);
  EXPECT_TRUE(byLimit.IsCancellationRequested());
  // The sibling's spent limit must not reach the shared parent, or this source would be cancelled
  // as well.
  EXPECT_FALSE(byParent.IsCancellationRequested());
  parent.Cancel();
  // Only 2s of its 1h have passed, so this cancellation can come only from the parent.
  EXPECT_TRUE(byParent.IsCancellationRequested());
}

TEST(SteadyClock, FormsWithoutAClockStillRunOnRealTime) {
  CancelSource source;
  source.CancelAfter(20ms);
  // No virtual clock is involved, so the 20ms pass in real time and the test polls for the result.
  EXPECT_TRUE(Eventually([&] { return source.IsCancellationRequested(); }));
  RunSync(Delay(1ms, CancelToken{}));
  EXPECT_GT(SteadyClock()->Now().time_since_epoch().count(), 0);
}

}  // namespace
}  // namespace Halvorn::Client::Util
