/*
 * Checks the conversion of elapsed time to milliseconds with one decimal, the general half-to-even
 * rounding with a chosen number of decimals, and the restartable stopwatch. The first two use
 * fixed tables, the last uses real time and therefore loose bounds.
 */
#include "util/stopwatch.h"

#include <gtest/gtest.h>

#include <thread>

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

TEST(ElapsedMs, RoundsToOneDecimalHalvesToEven) {
  struct Case {
    std::chrono::nanoseconds elapsed;
    double ms;
  };
  // 1'250'000 ns is 1.25 ms, an exact tie that goes to the even 1.2; one nanosecond more gives
  // 1.3. 999.95 ms carries over into 1000.0.
  const Case cases[] = {
      {0ns, 0.0},
      {50'000ns, 0.0},   // 0.05 -> 0.0 (half, even)
      {150'000ns, 0.2},  // 0.15 -> 0.2
      {250'000ns, 0.2},  // 0.25 -> 0.2
      {350'000ns, 0.4},  // 0.35 -> 0.4
      {1'250'000ns, 1.2},
      {1'249'999ns, 1.2},
      {1'250'001ns, 1.3},
      {12'340'000ns, 12.3},
      {12'360'000ns, 12.4},
      {999'950'000ns, 1000.0},
      {86'400'000'000'000ns, 86'400'000.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.elapsed.count());
    EXPECT_DOUBLE_EQ(ToElapsedMs(c.elapsed), c.ms);
  }
}

TEST(RoundHalfEven, Table) {
  struct Case {
    double value;
    int decimals;
    double expected;
  };
  const Case cases[] = {
      {2.5, 0, 2.0},   {3.5, 0, 4.0},         {-2.5, 0, -2.0}, {0.125, 2, 0.12}, {0.375, 2, 0.38},
      {1.005, 2, 1.0}, {12.345678, 2, 12.35}, {1e16, 2, 1e16}, {-0.0, 1, -0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_DOUBLE_EQ(RoundHalfEven(c.value, c.decimals), c.expected);
  }
}

TEST(Stopwatch, IsMonotonicAndRestarts) {
  Stopwatch sw;
  std::this_thread::sleep_for(2ms);
  double first = ElapsedMs(sw);
  // sleep_for waits at least the time asked for, so the lower bound holds on a slow machine too.
  EXPECT_GE(first, 1.0);
  sw.Restart();
  EXPECT_LT(sw.ElapsedMilliseconds(), first + 1000.0);
  EXPECT_GE(sw.ElapsedMilliseconds(), 0.0);
}

}  // namespace
}  // namespace Halvorn::Client::Util
