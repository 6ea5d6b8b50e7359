/*
 * Drives the coroutine helpers of util/async.h on real time: limits, abandonable work, offloaded
 * blocking calls and cancellable waits. The tests run a coroutine and block the test thread on its
 * outcome, mostly through RunSync, so a failure comes back as an exception whose type tells a
 * spent limit (TimeoutError) from a caller's cancel (OperationCancelled). Waits of 10s stand
 * against limits and cancels of 20 to 40ms, so those tests end quickly only if the cancellation
 * gets through. Flags that abandoned work polls or sets are held by shared_ptr, because that work
 * can outlast the call that started it.
 */
#include "support/eventually.h"
#include "util/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

using ZcTest::Eventually;

// Cooperative work: waits under its token.
asio::awaitable<int> SlowWork(CancelToken token) {
  // Cancelling the token makes this wait throw OperationCancelled, so the value below is reached
  // only after the full 10s.
  co_await Delay(10s, token);
  co_return 1;
}

TEST(WithTimeout, ReturnsTheWorksValue) {
  int v = RunSync([]() -> asio::awaitable<int> {
    co_return co_await WithTimeout(1000ms, CancelToken{}, [](CancelToken) -> asio::awaitable<int> { co_return 42; });
  }());
  EXPECT_EQ(v, 42);
}

TEST(WithTimeout, LimitGivesTimeoutError) {
  // The work knows only that its token was cancelled; since the caller's token never is, the 30ms
  // limit has to surface as TimeoutError.
  EXPECT_THROW(RunSync(WithTimeout(30ms, CancelToken{}, SlowWork)), TimeoutError);
}

TEST(WithTimeout, CallerCancellationGivesOperationCancelled) {
  CancelSource caller;
  // The cancel at 30ms comes long before the 10s limit, so the same work now has to end as the
  // caller's cancellation.
  caller.CancelAfter(30ms);
  EXPECT_THROW(RunSync(WithTimeout(10s, caller.Token(), SlowWork)), OperationCancelled);
}

TEST(WithTimeout, AlreadyCancelledCallerDoesNotStartTheWork) {
  CancelSource caller;
  caller.Cancel();
  std::atomic<bool> started{false};
  EXPECT_THROW(RunSync(WithTimeout(10s, caller.Token(),
                                   [&](CancelToken) -> asio::awaitable<int> {
                                     // Set in the first step of the body, so a false flag
                                     // afterwards shows that the body was never entered.
                                     started = true;
                                     co_return 0;
                                   })),
               OperationCancelled);
  EXPECT_FALSE(started.load());
}

TEST(WithTimeout, OtherFailuresPassThrough) {
  EXPECT_THROW(RunSync(WithTimeout(1s, CancelToken{},
                                   [](CancelToken) -> asio::awaitable<int> {
                                     throw std::invalid_argument("bad");
                                     // Never reached, but a co_return makes the lambda a
                                     // coroutine, so the exception travels through the awaitable
                                     // instead of leaving the plain call.
                                     co_return 0;
                                   })),
               std::invalid_argument);
}

TEST(WithTimeout, AsioAbortOnExpiryIsATimeout) {
  // Work that waits on an Asio timer through its token, the way sockets are used.
  auto work = [](CancelToken token) -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    auto [ec] = co_await AwaitOp(token, [&](auto done) { return timer.async_wait(done); });
    // The abort arrives as an error code and is rethrown as Asio's system_error, so WithTimeout
    // meets a different exception type than OperationCancelled and still has to report
    // TimeoutError.
    if (ec) throw boost::system::system_error(ec);
    co_return 0;
  };
  EXPECT_THROW(RunSync(WithTimeout(30ms, CancelToken{}, work)), TimeoutError);
}

// Counts its live instances in a counter that must outlive them. A copy would lower the count on
// destruction without having raised it, so the test passes it around by shared_ptr.
struct Tracker {
  explicit Tracker(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~Tracker() { --alive_; }
  std::atomic<int>& alive_;
};

TEST(RunAbandonable, ReturnsAtTheDeadlineWhileTheWorkIgnoresItAndDropsTheResult) {
  std::atomic<int> alive{0};
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto work = [&alive, release, finished](CancelToken) -> asio::awaitable<std::shared_ptr<Tracker>> {
    // Ignores its token entirely.
    while (!release->load()) co_await Delay(2ms, CancelToken{});
    auto result = std::make_shared<Tracker>(alive);
    // Stored only after the Tracker has raised the count to 1. The later wait for a count of 0
    // therefore cannot be satisfied by the initial zero.
    finished->store(true);
    co_return result;
  };
  EXPECT_THROW(RunSync(RunAbandonableWithin(40ms, CancelToken{}, work)), TimeoutError);
  // The loop cannot end before release is set, so the call above returned at its 40ms limit
  // without waiting for the work.
  EXPECT_FALSE(finished->load());
  release->store(true);
  ASSERT_TRUE(Eventually([&] { return finished->load(); }));
  // The late result was made and then dropped, not delivered anywhere.
  EXPECT_TRUE(Eventually([&] { return alive.load() == 0; }));
}

TEST(RunAbandonable, CallerCancellationAbandonsTheWork) {
  CancelSource caller;
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto work = [release](CancelToken) -> asio::awaitable<int> {
    while (!release->load()) co_await Delay(2ms, CancelToken{});
    co_return 1;
  };
  caller.CancelAfter(30ms);
  EXPECT_THROW(RunSync(RunAbandonableWithin(10s, caller.Token(), work)), OperationCancelled);
  // Ends the abandoned loop, which would otherwise go on polling every 2ms after the test has
  // returned.
  release->store(true);
}

TEST(RunAbandonable, DeliversValueAndFailure) {
  EXPECT_EQ(RunSync(RunAbandonable(CancelToken{},
                                   [](CancelToken) -> asio::awaitable<std::string> { co_return std::string("done"); })),
            "done");
  EXPECT_THROW(RunSync(RunAbandonable(CancelToken{},
                                      [](CancelToken) -> asio::awaitable<void> {
                                        throw std::runtime_error("boom");
                                        co_return;
                                      })),
               std::runtime_error);
}

TEST(RunAbandonable, WorkSeesTheCancelledToken) {
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  auto work = [sawCancel](CancelToken token) -> asio::awaitable<int> {
    try {
      co_await Delay(10s, token);
    } catch (const OperationCancelled&) {
      // Runs on the work's own schedule, possibly after the caller already has its TimeoutError,
      // which is why the test polls for this flag.
      sawCancel->store(true);
    }
    // Linger, so the deadline clearly wins over this late value.
    co_await Delay(200ms, CancelToken{});
    co_return 0;
  };
  EXPECT_THROW(RunSync(RunAbandonableWithin(20ms, CancelToken{}, work)), TimeoutError);
  EXPECT_TRUE(Eventually([&] { return sawCancel->load(); }));
}

TEST(Offload, RunsOffThePoolAndReturnsTheValue) {
  auto [value, onOtherThread] = RunSync([]() -> asio::awaitable<std::pair<int, bool>> {
    // Read before the first co_await, so it names the thread that made the Offload call.
    auto caller = std::this_thread::get_id();
    auto worker = co_await Offload([] { return std::this_thread::get_id(); });
    int v = co_await Offload([] { return 5; });
    co_return std::pair{v, worker != caller};
  }());
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(onOtherThread);
}

TEST(Offload, ConcurrentCallsDoNotQueueBehindEachOther) {
  // Twelve blocking calls that can only finish once all twelve run at the same time.
  constexpr int N = 12;
  // Each call lowers the count by one and then blocks until it is zero. With only eleven calls
  // running the count would stay at 1 and none would return.
  auto barrier = std::make_shared<std::latch>(N);
  std::vector<std::future<void>> done;
  for (int i = 0; i < N; ++i) {
    done.push_back(
        asio::co_spawn(LoopExecutor(), Offload([barrier] { barrier->arrive_and_wait(); }), asio::use_future));
  }
  // The bound turns a missing thread into a failed expectation instead of a hang.
  for (auto& f : done) EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
}

TEST(Offload, CancellationReturnsWhileTheCallIsStillBlocked) {
  auto gate = std::make_shared<std::promise<void>>();
  auto opened = gate->get_future().share();
  auto ran = std::make_shared<std::atomic<bool>>(false);
  CancelSource caller;
  caller.CancelAfter(30ms);
  EXPECT_THROW(RunSync(Offload(
                   [opened, ran] {
                     opened.wait();
                     ran->store(true);
                     return 1;
                   },
                   caller.Token())),
               OperationCancelled);
  // The gate is still closed here, so the cancelled Offload came back while its function was
  // blocked.
  EXPECT_FALSE(ran->load());
  // Lets the blocked function run to its end; its late result of 1 has no receiver any more.
  gate->set_value();
  EXPECT_TRUE(Eventually([&] { return ran->load(); }));
}

TEST(Offload, FailurePassesThrough) {
  // The explicit int return type is needed because a body that only throws would be deduced as
  // void.
  EXPECT_THROW(RunSync(Offload([]() -> int { throw std::logic_error("x"); })), std::logic_error);
}

TEST(Delay, CancellationEndsTheWait) {
  CancelSource source;
  source.CancelAfter(20ms);
  EXPECT_THROW(RunSync(Delay(10s, source.Token())), OperationCancelled);
}

TEST(AwaitOp, ACancellationFromAnotherThreadAbortsTheOperationOnTheLoop) {
  CancelSource source;
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto op = [started](CancelToken token) -> asio::awaitable<boost::system::error_code> {
    // The timer lives in the coroutine's frame, so it stays alive while the operation on it is
    // pending.
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    auto [ec] = co_await AwaitOp(token, [&](auto done) {
      *started = true;
      return timer.async_wait(done);
    });
    co_return ec;
  };
  auto task = Spawn([op, token = source.Token()] { return op(token); });
  // Without this wait the cancel could come before the operation starts, and the outcome would be
  // OperationCancelled, as in the next test.
  ASSERT_TRUE(ZcTest::Eventually([&] { return started->load(); }));
  std::thread([&] { source.Cancel(); }).join();
  // An operation aborted after its start reports an error code and does not throw. The fresh token
  // keeps the source's cancel from ending the wait for the task itself.
  EXPECT_EQ(RunSync(task.Await(CancelToken())), asio::error::operation_aborted);
}

TEST(AwaitOp, AnEarlierCancellationDoesNotStartTheOperation) {
  CancelSource source;
  source.Cancel();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto op = [started](CancelToken token) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10s);
    co_await AwaitOp(token, [&](auto done) {
      *started = true;
      return timer.async_wait(done);
    });
  };
  // A token cancelled beforehand gives an exception, not an error code, and the initiating lambda
  // is never called.
  EXPECT_THROW(RunSync(op(source.Token())), OperationCancelled);
  EXPECT_FALSE(*started);
}

TEST(RunSync, RethrowsTheFailure) {
  EXPECT_THROW(RunSync([]() -> asio::awaitable<int> {
                 throw std::out_of_range("r");
                 co_return 0;
               }()),
               std::out_of_range);
}

TEST(IsCancellation, KnowsBothForms) {
  EXPECT_TRUE(IsCancellation(std::make_exception_ptr(OperationCancelled())));
  EXPECT_TRUE(IsCancellation(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted))));
  EXPECT_FALSE(IsCancellation(std::make_exception_ptr(std::runtime_error("x"))));
  // A null exception_ptr means that nothing failed. It may not be passed to
  // std::rethrow_exception, so it has to be told apart first.
  EXPECT_FALSE(IsCancellation(nullptr));
}

}  // namespace
}  // namespace Halvorn::Client::Util
