#include "util/async.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

TEST(WithTimeout, ReturnsTheWorksValue) {
  int v = RunSync([]() -> asio::awaitable<int> {
    co_return co_await WithTimeout(1000ms, CancelToken{}, [](CancelToken) -> asio::awaitable<int> {
      co_return 42;
    });
  }());
  EXPECT_EQ(v, 42);
}

TEST(RunAbandonable, Smoke) {
  int v = RunSync([]() -> asio::awaitable<int> {
    co_return co_await RunAbandonable(CancelToken{}, [](CancelToken) -> asio::awaitable<int> {
      co_return 7;
    });
  }());
  EXPECT_EQ(v, 7);
}

TEST(Offload, Smoke) {
  int v = RunSync([]() -> asio::awaitable<int> { co_return co_await Offload([] { return 5; }); }());
  EXPECT_EQ(v, 5);
  RunSync([]() -> asio::awaitable<void> { co_await Offload([] {}); co_await Delay(1ms, {}); }());
}

}  // namespace
}  // namespace Halvorn::Client::Util
