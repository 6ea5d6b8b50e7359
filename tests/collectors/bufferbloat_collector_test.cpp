// The speed test's pure parts: the median, the grade bands, the load base and the result.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "collectors/bufferbloat_collector.h"
#include "contract/report.h"

namespace Halvorn::Client::Collectors {
namespace {

using Phase = BufferbloatCollector::PhaseResult;

struct MedianCase {
  std::vector<double> values;
  double median;
};

// The rows cover unsorted input and both parities. An even count averages the two middle values:
// 40, 10, 30, 20 sorts to 10, 20, 30, 40 and gives (20 + 30) / 2 = 25. An empty list gives 0
// rather than an error.
TEST(BufferbloatMedian, Table) {
  const MedianCase cases[] = {
      {{30, 31, 29, 40, 35}, 31},
      {{10, 20, 30, 40}, 25},
      {{40, 10, 30, 20}, 25},
      {{5, 5, 5, 5, 5}, 5},
      {{1.5, 0.5, 2.5, 3.5, 4.5, 5.5}, 3},
      {{100, 1, 2, 3, 4, 5, 6}, 4},
      {{-3, -1, -2, -5, -4}, -3},
      {{7}, 7},
      {{}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(BufferbloatCollector::Median(c.values), c.median) << ::testing::PrintToString(c.values);
  }
}

struct GradeCase {
  double increase;
  const char* grade;
};

// The limits 20, 50 and 100 belong to the lower band, so 20 is still low and 20.0001 is moderate.
// A negative increase counts as low. NaN must land in the worst band: every ordered comparison
// with it is false, so it must not slip through as a good grade.
TEST(BufferbloatGrade, BandsAreInclusive) {
  const GradeCase cases[] = {
      {0, "Low Increase"},
      {-5, "Low Increase"},
      {11, "Low Increase"},
      {20, "Low Increase"},
      {20.0001, "Moderate Increase"},
      {21, "Moderate Increase"},
      {50, "Moderate Increase"},
      {50.05, "High Increase"},
      {100, "High Increase"},
      {100.01, "Very High Increase"},
      {350, "Very High Increase"},
      {std::numeric_limits<double>::infinity(), "Very High Increase"},
      {std::numeric_limits<double>::quiet_NaN(), "Very High Increase"},
  };
  for (const auto& c : cases) EXPECT_EQ(BufferbloatCollector::Grade(c.increase), c.grade) << c.increase;
}

struct ResultCase {
  const char* name;
  double idle;
  Phase down;
  Phase up;
  const char* grade;
};

// The grade comes from the worse direction minus idle. With 20 idle, 25 down and 120 up, the
// increases are 5 and 100, and 100 is still "High Increase". When both are below idle (-10 and
// -5), the larger one, -5, is low.
TEST(BufferbloatResult, GradeFromTheLargerIncrease) {
  const ResultCase cases[] = {
      {"samples 30,31,29,40,35 over 20 idle", 20, {31, 50}, {31, 10}, "Low Increase"},
      {"download 21 above idle", 20, {41, 50}, {25, 10}, "Moderate Increase"},
      {"upload exactly 100 above idle", 20, {25, 50}, {120, 10}, "High Increase"},
      {"download just over 100 above idle", 20, {120.05, 50}, {21, 10}, "Very High Increase"},
      {"both faster than idle", 40, {30, 50}, {35, 10}, "Low Increase"},
      // The increase is taken before rounding: 20.04 rounds to 20.0 but is not "up to 20".
      {"20.04 above idle", 10, {30.04, 50}, {10, 10}, "Moderate Increase"},
  };
  for (const auto& c : cases) {
    const auto r = BufferbloatCollector::BuildResult(c.idle, c.down, c.up);
    EXPECT_EQ(r.Grade, c.grade) << c.name;
  }
}

// The values ending in 5 are exact in binary, so they are true ties: 20.25 goes down to 20.2 and
// 31.75 up to 31.8, each to the even digit. 9.96 is no tie and simply rounds to 10.0.
TEST(BufferbloatResult, NumbersRoundToOneDecimalHalvesToEven) {
  const auto r = BufferbloatCollector::BuildResult(20.25, {31.75, 48.75}, {22.25, 9.96});
  EXPECT_DOUBLE_EQ(*r.IdleRttMs, 20.2);
  EXPECT_DOUBLE_EQ(*r.DownloadRttMs, 31.8);
  EXPECT_DOUBLE_EQ(*r.UploadRttMs, 22.2);
  EXPECT_DOUBLE_EQ(*r.DownloadMbps, 48.8);
  EXPECT_DOUBLE_EQ(*r.UploadMbps, 10.0);
  EXPECT_EQ(r.Grade, "Low Increase");

  // Doubles of this size are 4 apart and have no decimals to round away, so the value must come
  // back as it went in.
  const auto big = BufferbloatCollector::BuildResult(1, {2, 3e16 + 2}, {2, 1});
  EXPECT_DOUBLE_EQ(*big.DownloadMbps, 3e16 + 2);
}

struct BaseCase {
  const char* server;
  int port;
  const char* base;
};

TEST(BufferbloatLoadBase, PortReplacedPathSetToRoot) {
  const BaseCase cases[] = {
      {"https://v4.zelvra.test:8445", 8446, "https://v4.zelvra.test:8446/"},
      {"https://v4.zelvra.test:8445/some/path?x=1", 9000, "https://v4.zelvra.test:9000/"},
      {"https://zelvra.test", 8446, "https://zelvra.test:8446/"},
      {"https://[::1]:8445", 8446, "https://[::1]:8446/"},
      {"http://127.0.0.1:8080/", 8446, "http://127.0.0.1:8446/"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BufferbloatCollector::LoadBase(*Util::ParseOptionUrl(c.server), c.port).ToString(), c.base) << c.server;
}

TEST(BufferbloatLoadBase, RefusesWhatIsNoPortOrNoServer) {
  const auto url = [](const char* text) { return *Util::ParseOptionUrl(text); };
  EXPECT_THROW(BufferbloatCollector::LoadBase(url("https://zelvra.test:8445"), 0), std::invalid_argument);
  EXPECT_THROW(BufferbloatCollector::LoadBase(url("https://zelvra.test:8445"), 70000), std::invalid_argument);
  EXPECT_THROW(BufferbloatCollector::LoadBase(url("https://zelvra.test:8445"), -1), std::invalid_argument);
  EXPECT_THROW(BufferbloatCollector::LoadBase(url("ftp://zelvra.test"), 8446), std::invalid_argument);
  EXPECT_THROW(BufferbloatCollector::LoadBase(url("https://user:secret@zelvra.test"), 8446), std::invalid_argument);
  EXPECT_THROW(BufferbloatCollector::LoadBase(Util::Url{}, 8446), std::invalid_argument);  // no server at all
}

// Whole numbers print without a decimal point. The unequal pair holds the same two numbers
// swapped, so a comparison that ignored which field is which would fail here.
TEST(BufferbloatPhaseResult, TextFormAndEquality) {
  EXPECT_EQ(ToString(Phase{30.5, 48.25}), "PhaseResult { MedianRtt = 30.5, Mbps = 48.25 }");
  EXPECT_EQ(ToString(Phase{31, 0}), "PhaseResult { MedianRtt = 31, Mbps = 0 }");
  EXPECT_EQ((Phase{1, 2}), (Phase{1, 2}));
  EXPECT_NE((Phase{1, 2}), (Phase{2, 1}));
}

// The text must also be reachable through std::exception, since general handlers catch by that
// base.
TEST(LoadTestFailedMessage, IsTheTextItWasGiven) {
  const LoadTestFailed e("the upload ended early");
  EXPECT_STREQ(e.what(), "the upload ended early");
  const std::exception& base = e;
  EXPECT_STREQ(base.what(), "the upload ended early");
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
