// The task group's join rules, each with a failing child, a cancelled caller and a child that
// ignores cancellation, with and without a limit; and the loop's end, which cancels and
// destroys the work still owned by it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "support/eventually.h"
#include "util/async.h"
#include "util/event_loop.h"
#include "util/task_group.h"

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

enum class Kind {
  Value,                // returns its index once released, or ends cancelled
  Fails,                // throws "child N" once released, or ends cancelled
  IgnoresCancellation,  // returns its index once released, whatever happened meanwhile
};

struct Case {
  const char* name;
  JoinRule rule;
  std::size_t limit;
  std::vector<Kind> children;
  bool cancelCaller;  // the caller cancels once the children have started, releasing none
  // Expected:
  std::string joined;      // "values 0 1 2", "failure child 1" or "cancelled"
  bool beforeIgnorer;      // Join returned while the ignoring child still ran
  int cancelled;           // children that ended by their cancellation
  int started;             // children that ran at all
  std::size_t mostAtOnce;  // the most children running at the same time
};

// What the children saw, shared with them: they outlive a join that gave up on them.
struct Book {
  std::atomic<int> running{0}, most{0}, started{0}, cancelled{0}, ended{0};
  std::vector<Event> release;
};

asio::awaitable<int> Child(std::shared_ptr<Book> book, int index, Kind kind, CancelToken token) {
  ++book->started;
  const int now = ++book->running;
  int most = book->most.load();
  while (now > most && !book->most.compare_exchange_weak(most, now)) {
  }
  struct Leave {
    Book& book;
    ~Leave() {
      --book.running;
      ++book.ended;
    }
  } leave{*book};
  // Named: g++ 12 destroys a temporary of a conditional inside co_await twice.
  CancelToken heeded;
  if (kind != Kind::IgnoresCancellation) heeded = token;
  const bool released = co_await book->release[index].Wait(std::move(heeded));
  if (!released) {
    ++book->cancelled;
    throw OperationCancelled();
  }
  if (kind == Kind::Fails) throw std::runtime_error("child " + std::to_string(index));
  co_return index;
}

asio::awaitable<std::string> Join(std::shared_ptr<TaskGroup> group, std::vector<Pending<int>> children) {
  try {
    co_await group->Join();
  } catch (const OperationCancelled&) {
    co_return "cancelled";
  } catch (const std::exception& e) {
    co_return std::string("failure ") + e.what();
  }
  std::string values = "values";
  for (auto& c : children) values += " " + std::to_string(c.Take());
  co_return values;
}

class TaskGroupTable : public ::testing::TestWithParam<Case> {};

TEST_P(TaskGroupTable, JoinsByItsRule) {
  const Case& c = GetParam();
  auto book = std::make_shared<Book>();
  book->release.resize(c.children.size());
  CancelSource caller;
  auto group = std::make_shared<TaskGroup>(caller.Token(), c.rule, c.limit);
  // The group is started and joined on the loop, as every caller does.
  auto joined = Spawn([&c, book, group]() -> asio::awaitable<std::string> {
    std::vector<Pending<int>> children;
    for (std::size_t i = 0; i < c.children.size(); ++i)
      children.push_back(group->Start([book, i, kind = c.children[i]](CancelToken t) {
        return Child(book, static_cast<int>(i), kind, std::move(t));
      }));
    co_return co_await Join(group, std::move(children));
  });
  const int ignorers =
      static_cast<int>(std::count(c.children.begin(), c.children.end(), Kind::IgnoresCancellation));
  const std::size_t first = c.limit == 0 ? c.children.size() : std::min(c.limit, c.children.size());
  ASSERT_TRUE(ZcTest::Eventually([&] { return book->started.load() >= static_cast<int>(first); }));
  if (c.cancelCaller) {
    caller.Cancel();
  } else {
    // One at a time, in order, each released child ends before the next one is released.
    for (std::size_t i = 0; i < c.children.size(); ++i) {
      if (c.children[i] == Kind::IgnoresCancellation) continue;
      const int before = book->ended.load();
      book->release[i].Set();
      if (joined.Done()) break;
      ASSERT_TRUE(ZcTest::Eventually([&] { return book->ended.load() > before || joined.Done(); })) << i;
    }
  }
  // Every child that does not ignore its cancellation has ended now, or never started.
  ASSERT_TRUE(ZcTest::Eventually([&] {
    return joined.Done() || book->ended.load() + ignorers == book->started.load();
  }));
  if (c.beforeIgnorer)
    ASSERT_TRUE(ZcTest::Eventually([&] { return joined.Done(); }));
  else
    EXPECT_FALSE(joined.Done());
  for (std::size_t i = 0; i < c.children.size(); ++i)
    if (c.children[i] == Kind::IgnoresCancellation) book->release[i].Set();
  EXPECT_EQ(RunSync(joined.Await(CancelToken())), c.joined);
  ASSERT_TRUE(ZcTest::Eventually([&] { return book->ended.load() == book->started.load(); }));
  EXPECT_EQ(book->cancelled.load(), c.cancelled);
  EXPECT_EQ(book->started.load(), c.started);
  EXPECT_EQ(static_cast<std::size_t>(book->most.load()), c.mostAtOnce);
}

constexpr auto First = JoinRule::FirstFailureCancelsRest;
constexpr auto All = JoinRule::AllSettle;
constexpr auto V = Kind::Value;
constexpr auto F = Kind::Fails;
constexpr auto I = Kind::IgnoresCancellation;

INSTANTIATE_TEST_SUITE_P(
    Rules, TaskGroupTable,
    ::testing::Values(
        // name, rule, limit, children, cancel caller | joined, before ignorer, cancelled, started, most
        Case{"first_failure_values_in_the_order_started", First, 0, {V, V, V}, false, "values 0 1 2", true, 0, 3, 3},
        Case{"first_failure_cancels_the_rest", First, 0, {V, F, V, V}, false, "failure child 1", true, 2, 4, 4},
        Case{"first_failure_does_not_wait_for_an_ignoring_child", First, 0, {I, F}, false, "failure child 1", true, 0,
             2, 2},
        Case{"first_failure_caller_cancelled_returns_at_once", First, 0, {V, I, V}, true, "cancelled", true, 2, 3, 3},
        Case{"first_failure_limit_two", First, 2, {V, V, V, V, V}, false, "values 0 1 2 3 4", true, 0, 5, 2},
        Case{"first_failure_a_waiting_child_never_starts_after_a_failure", First, 1, {F, V, V}, false,
             "failure child 0", true, 0, 1, 1},
        Case{"first_failure_a_waiting_child_never_starts_after_the_caller_cancelled", First, 1, {V, V}, true,
             "cancelled", true, 1, 1, 1},
        Case{"all_settle_values", All, 0, {V, V}, false, "values 0 1", true, 0, 2, 2},
        Case{"all_settle_a_failure_stops_no_one", All, 0, {F, V, V}, false, "failure child 0", true, 0, 3, 3},
        Case{"all_settle_waits_for_an_ignoring_child", All, 0, {I, F}, false, "failure child 1", false, 0, 2, 2},
        Case{"all_settle_caller_cancelled_waits_for_all", All, 0, {V, I}, true, "cancelled", false, 1, 2, 2},
        Case{"all_settle_limit_two_runs_everyone", All, 2, {F, V, V, V}, false, "failure child 0", true, 0, 4, 2}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(TaskGroup, SettleWaitsForEveryChildAndNeverThrows) {
  auto book = std::make_shared<Book>();
  book->release.resize(2);
  auto settled = Spawn([book]() -> asio::awaitable<int> {
    TaskGroup group(CancelToken(), JoinRule::FirstFailureCancelsRest);
    group.Start([book](CancelToken t) { return Child(book, 0, Kind::Fails, std::move(t)); });
    group.Start([book](CancelToken t) { return Child(book, 1, Kind::IgnoresCancellation, std::move(t)); });
    co_await group.Settle();
    co_return static_cast<int>(group.Live());
  });
  book->release[0].Set();
  ASSERT_TRUE(ZcTest::Eventually([&] { return book->ended.load() == 1; }));
  EXPECT_FALSE(settled.Done());
  book->release[1].Set();
  EXPECT_EQ(RunSync(settled.Await(CancelToken())), 0);
}

// The end of the loop, in a process of its own: the work a run left behind is cancelled, what
// ignores that is destroyed, and the process ends through its destructors (a leak or a use
// after free fails it under the sanitizers).
std::atomic<int> g_polite{0}, g_deaf{0}, g_offloaded{0};

struct Note {
  std::atomic<int>& seen;
  ~Note() { ++seen; }
};

[[noreturn]] void EndTheLoopWithWorkLeftBehind() {
  auto polite = Spawn(CancelToken(), [](CancelToken t) -> asio::awaitable<void> {
    Note note{g_polite};
    co_await Delay(1h, t);
  });
  auto deaf = Spawn([]() -> asio::awaitable<void> {
    Note note{g_deaf};
    co_await Delay(1h, CancelToken());
  });
  auto blocked = Spawn(CancelToken(), [](CancelToken t) -> asio::awaitable<void> {
    Note note{g_offloaded};
    co_await Offload([] { ::pause(); }, t);
  });
  while (LiveTasks() < 3) std::this_thread::yield();
  EndLoop(200ms);
  std::cerr << "polite " << g_polite << " offloaded " << g_offloaded << " deaf " << g_deaf << " live " << LiveTasks()
            << std::endl;
  std::exit(0);
}

TEST(EventLoopDeathTest, TheEndCancelsAndDestroysTheWorkLeftBehind) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(EndTheLoopWithWorkLeftBehind(), ::testing::ExitedWithCode(0), "polite 1 offloaded 1 deaf 1 live 0");
}

}  // namespace
}  // namespace Halvorn::Client::Util
