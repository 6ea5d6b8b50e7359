// The async toolkit: tasks started now and awaited later, and WhenAll, which keeps the order
// given and cancels the rest on the first failure.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "util/async.h"
#include "util/task_group.h"
#include "util/cancel.h"

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

TEST(Spawn, StartsNowAndDeliversLater) {
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto task = Spawn([started]() -> asio::awaitable<int> {
    *started = true;
    co_return 42;
  });
  EXPECT_TRUE(task.Valid());
  // RunSync blocks this thread until the awaitable ends, so the flag and Done() can be checked
  // right after it.
  EXPECT_EQ(RunSync(task.Await(CancelToken{})), 42);
  EXPECT_TRUE(*started);
  EXPECT_TRUE(task.Done());
  // A default-made Pending has no task behind it.
  EXPECT_FALSE(Pending<int>().Valid());
}

// The cancelled token goes to Await and not to the task. The waiting ends with OperationCancelled,
// while the task keeps polling its release flag.
TEST(Spawn, AwaitGivesUpOnCancellationWhileTheTaskRunsOn) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto task = Spawn([release]() -> asio::awaitable<int> {
    while (!release->load()) co_await Delay(1ms, CancelToken{});
    co_return 1;
  });
  CancelSource caller;
  caller.Cancel();
  EXPECT_THROW(RunSync(task.Await(caller.Token())), OperationCancelled);
  EXPECT_FALSE(task.Done());
  *release = true;
  // The flag has to be set before this call: the task's loop has no other way to end.
  RunSync(task.Settle());
  EXPECT_TRUE(task.Done());
}

TEST(WhenAll, ValuesInTheOrderGivenWhateverOrderTheyFinishIn) {
  // The middle item has the shortest delay and the first the longest, so results collected in
  // order of completion would not match.
  std::vector<int> delays{30, 0, 10};
  auto work = [](int ms, CancelToken t) -> asio::awaitable<std::string> {
    co_await Delay(std::chrono::milliseconds(ms), t);
    co_return std::to_string(ms);
  };
  auto all = RunSync(WhenAllOf(delays, work, CancelToken{}));
  EXPECT_EQ(all, (std::vector<std::string>{"30", "0", "10"}));
  EXPECT_TRUE(RunSync(WhenAllOf(std::vector<int>{}, work, CancelToken{})).empty());
}

TEST(WhenAll, TheFirstFailureCancelsTheRestAndIsRethrown) {
  auto cancelledOthers = std::make_shared<std::atomic<int>>(0);
  auto work = [cancelledOthers](int i, CancelToken t) -> asio::awaitable<int> {
    // This item fails before its first wait. The other three sleep for an hour, so within the test
    // only a cancellation can end them, and the counter must reach 3.
    if (i == 2) throw std::runtime_error("third failed");
    try {
      co_await Delay(1h, t);
    } catch (const OperationCancelled&) {
      ++*cancelledOthers;
      // Rethrown so that the task ends as cancelled instead of returning a value.
      throw;
    }
    co_return i;
  };
  try {
    RunSync(WhenAllOf(std::vector<int>{0, 1, 2, 3}, work, CancelToken{}));
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "third failed");
  }
  // WhenAll does not wait for them; they were told to stop and end soon after.
  EXPECT_TRUE(ZcTest::Eventually([&] { return *cancelledOthers == 3; }));
}

TEST(WhenAll, TheCallersCancellationIsACancellation) {
  CancelSource caller;
  auto work = [&caller](int i, CancelToken t) -> asio::awaitable<int> {
    // The source belongs to the caller, yet both items see the cancellation through the token
    // handed to them.
    if (i == 1) caller.Cancel();
    co_await Delay(1h, t);
    co_return i;
  };
  EXPECT_THROW(RunSync(WhenAllOf(std::vector<int>{0, 1}, work, caller.Token())), OperationCancelled);
}

TEST(WhenAll, DoesNotWaitForATaskThatIgnoresItsCancellation) {
  // Shared ownership, because item 0 still reads the flag after WhenAllOf has thrown and may do so
  // after the test body ends.
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto work = [release](int i, CancelToken) -> asio::awaitable<int> {
    if (i == 1) throw std::invalid_argument("bad");
    while (!release->load()) co_await Delay(1ms, CancelToken{});
    co_return i;
  };
  // If WhenAllOf waited for item 0, this line would hang, since the flag is set after it.
  EXPECT_THROW(RunSync(WhenAllOf(std::vector<int>{0, 1}, work, CancelToken{})), std::invalid_argument);
  *release = true;
}

}  // namespace
}  // namespace Halvorn::Client::Util
