/*
 * Checks how round-trip samples become minimum, average, 95th percentile, maximum and jitter, and
 * how those numbers are rounded and written as text. The parameterized table runs whole sample
 * lists through From and compares complete results, so one row covers filtering, sorting, rounding
 * and the empty answer together. The plain tests after it take one rule each: the percentile
 * index, the order used for jitter, the rounding ties and the two text forms. Expected values are
 * compared exactly, without a tolerance.
 */
#include "util/rtt_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using Halvorn::Client::Util::RoundTo2Decimals;
using Halvorn::Client::Util::RttStats;
using Halvorn::Client::Util::ShortestText;

// One row of the table: samples in arrival order and the full result. An expected nullopt means no
// finite sample was left to measure, which covers an empty list as well as a list of NaN.
struct StatsCase {
  std::string name;
  std::vector<double> samples;
  std::optional<RttStats> expected;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const StatsCase& c, std::ostream* os) { *os << c.name; }

class RttStatsFrom : public ::testing::TestWithParam<StatsCase> {};

TEST_P(RttStatsFrom, GivesExpectedStatistics) {
  const auto& c = GetParam();
  EXPECT_EQ(RttStats::From(c.samples), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RttStatsFrom,
    ::testing::Values(StatsCase{"Empty", {}, std::nullopt},
                      StatsCase{"Single", {7.5}, RttStats{7.5, 7.5, 7.5, 7.5, std::nullopt}},
                      // Non-finite samples are left out rather than breaking the sort.
                      StatsCase{"NonFiniteLeftOut", {std::nan(""), 10, INFINITY, 20}, RttStats{10, 15, 20, 20, 10.0}},
                      StatsCase{"OnlyNonFinite", {std::nan("")}, std::nullopt},
                      StatsCase{"InOrder", {10, 20, 30}, RttStats{10, 20, 30, 30, 10.0}},
                      // Jitter follows arrival order, not sorted order.
                      StatsCase{"OutOfOrder", {10, 30, 20}, RttStats{10, 20, 30, 30, 15.0}},
                      // Ties go to the even neighbour: 12.5 -> 12, 37.5 -> 38.
                      StatsCase{"MeanTieDown", {0, 0.25}, RttStats{0, 0.12, 0.25, 0.25, 0.25}},
                      StatsCase{"MeanTieUp", {0.25, 0.5}, RttStats{0.25, 0.38, 0.5, 0.5, 0.25}},
                      // 2.675 * 100 is exactly 267.5 in binary floating point, so it goes to 268.
                      StatsCase{"BinaryTie", {2.675}, RttStats{2.68, 2.68, 2.68, 2.68, std::nullopt}},
                      StatsCase{"HugeUnrounded",
                                {12345678901234567.0},
                                RttStats{12345678901234567.0, 12345678901234567.0, 12345678901234567.0,
                                         12345678901234567.0, std::nullopt}}),
    [](const auto& info) { return info.param.name; });

// The index is ceil(0.95 * n) - 1. For n = 20 that is 19 - 1 = 18, so the value is 19; for n = 21,
// 19.95 rounds up to 20 and index 19 holds 20. The rows 19, 20 and 21 surround the point where the
// percentile stops being the maximum.
TEST(RttStats, PercentileIndexIsCeilingOf95PercentMinusOne) {
  // Samples n, n-1, ..., 1 so the percentile has to come from a sorted copy;
  // the sample at sorted index k is k + 1.
  struct Row {
    int n;
    double p95;
  };
  const std::vector<Row> rows{{1, 1}, {2, 2}, {10, 10}, {19, 19}, {20, 19}, {21, 20}, {100, 95}};
  for (const auto& r : rows) {
    std::vector<double> samples;
    for (int i = r.n; i >= 1; --i) samples.push_back(i);
    auto stats = RttStats::From(samples);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->P95, r.p95) << "n = " << r.n;
    // Neighbours in the countdown differ by 1, so the mean step is 1. A single sample has no step,
    // and its jitter is absent rather than 0.
    EXPECT_EQ(stats->Jitter, r.n >= 2 ? std::optional<double>(1.0) : std::nullopt);
  }
}

TEST(RttStats, JitterIsMeanOfConsecutiveStepsInArrivalOrder) {
  const std::vector<double> samples{1, 8, 5, 2, 9};  // steps 7, 3, 3, 7
  auto stats = RttStats::From(samples);
  ASSERT_TRUE(stats);
  // (7 + 3 + 3 + 7) / 4 = 5. Sorted samples 1, 2, 5, 8, 9 would give 8 / 4 = 2, so a sort before
  // the jitter step fails here.
  EXPECT_EQ(stats->Jitter, 5.0);
}

TEST(RttStats, RoundingTable) {
  struct Row {
    double in, out;
  };
  // The tie is judged on the product with 100: 0.125 gives 12.5 and goes to the even 12, while
  // 2.345 gives slightly more than 234.5 and goes up to 235. The last three inputs are so large
  // that a double holds no fraction there, and they must come back unchanged.
  const std::vector<Row> rows{
      {0.125, 0.12},
      {0.375, 0.38},
      {2.675, 2.68},
      {2.345, 2.35},
      {-0.125, -0.12},
      {1.005, 1.0},  // 100.49999999999999 in floating point
      {9999999999999998.0, 9999999999999998.0},
      {1e16 + 2, 1e16 + 2},
      {1.2345e20, 1.2345e20},
  };
  for (const auto& r : rows) EXPECT_EQ(RoundTo2Decimals(r.in), r.out) << r.in;
}

TEST(RttStats, TextForm) {
  EXPECT_EQ((RttStats{10, 20, 30, 30, 10.0}).ToString(),
            "RttStats { Min = 10, Avg = 20, P95 = 30, Max = 30, Jitter = 10 }");
  // An absent jitter is written as nothing, which leaves two blanks before the closing brace.
  EXPECT_EQ((RttStats{7.5, 7.5, 7.5, 7.5, std::nullopt}).ToString(),
            "RttStats { Min = 7.5, Avg = 7.5, P95 = 7.5, Max = 7.5, Jitter =  }");
}

TEST(RttStats, ShortestTextTable) {
  struct Row {
    double in;
    std::string out;
  };
  // Exponents start at 1E+16 on the large side and below 0.0001 on the small side, with a sign and
  // at least two digits. The sum 0.1 + 0.2 needs 17 digits to read back as the same double.
  const std::vector<Row> rows{{0, "0"},
                              {12.345, "12.345"},
                              {-3.5, "-3.5"},
                              {1e16, "1E+16"},
                              {1.5e-5, "1.5E-05"},
                              {0.0001, "0.0001"},
                              {123456789012345.0, "123456789012345"},
                              {0.1 + 0.2, "0.30000000000000004"}};
  for (const auto& r : rows) EXPECT_EQ(ShortestText(r.in), r.out);
}

}  // namespace
