/*
 * Checks the arithmetic behind the watch with tables of input and expected result, without clock,
 * network or pinger. Text patterns become SeriesData, whose sample index times the interval gives
 * the time since T0. From these series come buckets with their cells, runs of lost samples, and
 * outages merged over several targets with a scope. Later tests go below that, to the set of
 * answered samples which the series rest on. The tests share no state, and their times are built
 * from the same fixed start, so they can run in any order.
 */
#include "monitor/monitor_math.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "util/stopwatch.h"

namespace Halvorn::Client::Monitoring {
namespace {

// A bare number means minutes, so "1440" is 86400 s. Units come in the order h, m, s, each at most
// once, in either case. The total must lie between 10 s and 86400 s: "9s" and "24h1s" (86401 s)
// are refused. White space around the text is accepted, but not inside it.
TEST(MonitorMathTest, ParseDurationTable) {
  struct Row {
    std::string Text;
    // Empty when the text must be refused.
    std::optional<int64_t> Seconds;
  };
  const std::vector<Row> rows = {
      {"30", 1800},
      {"30m", 1800},
      {"2h", 7200},
      {"1h30m", 5400},
      {"90s", 90},
      {"10s", 10},
      {"1440", 86400},
      {"24h", 86400},
      {"30M", 1800},
      {" 2H ", 7200},
      {"1h0m0s", 3600},
      {"0h10s", 10},
      {"0010s", 10},
      {"1m1s", 61},
      {"1h1m1s", 3661},
      {"24h1s", {}},
      {"9s", {}},
      {"0", {}},
      {"1441", {}},
      {"86401s", {}},
      {"1h 30m", {}},
      {"30 min", {}},
      {"", {}},
      {"   ", {}},
      {"30m1h", {}},
      {"1s1s", {}},
      {"h", {}},
      {"1hm", {}},
      {"+30", {}},
      {"-30", {}},
      {"1.5h", {}},
      {"30x", {}},
      {"1h\n", 3600},
      {"\t15m\n", 900},
      // Numbers that do not fit 32 bits, and digits outside ASCII.
      {"2147483648", {}},
      {"99999999999999999999", {}},
      {"2147483648h", {}},
      {"2147483648s", {}},
      {"0h2147483647s", {}},
      {"\xD9\xA3\xD9\xA0m", {}},
      {"\xEF\xBC\x93\xEF\xBC\x90m", {}},
      {"1\xD9\xA0m", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    auto parsed = MonitorMath::ParseDuration(row.Text);
    if (row.Seconds) {
      // ASSERT, because the next line dereferences the result.
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->count(), *row.Seconds);
    } else {
      // The streamed count is evaluated only when the check fails, that is, when there is a value
      // to show.
      EXPECT_FALSE(parsed) << parsed->count();
    }
  }
}

}  // namespace
}  // namespace Halvorn::Client::Monitoring

namespace Halvorn::Client::Monitoring {
namespace {

namespace C = Contracts;
using namespace std::chrono_literals;

// A fixed start keeps expected times independent of the day the test runs.
C::Instant T0() { return *C::Instant::FromParts(2026, 3, 1, 12, 0, 0); }
// Takes fractions too, for intervals under a second: At(0.5) is 500 ms after the start.
C::Instant At(double seconds) { return T0() + std::chrono::duration<double>(seconds); }

// A series from a text of samples: '+' answered (10 ms), '.' lost; Sent is the length.
SeriesData Pattern(std::string_view samples, double ms = 10.0) {
  // A lost sample gets no entry in Replies; it is known as lost only because its index is below
  // Sent. Sent must therefore count the dots at the end as well.
  SeriesData s;
  s.Sent = static_cast<std::int32_t>(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    if (samples[i] == '+') s.Replies.Set(static_cast<std::int32_t>(i), ms);
  return s;
}

// The address is a loopback one of the right family; nothing is sent to it here.
C::MonitorTarget Target(std::string label, int version = 4) {
  C::MonitorTarget t;
  t.Label = std::move(label);
  t.Address = version == 6 ? "::1" : "127.0.0.1";
  t.IpVersion = version;
  return t;
}

// Each limit belongs to the smaller size: 7200 s still gives 10 s buckets, 7200.001 s gives 15.
// The limits keep a watch of up to 432000 s at no more than 720 buckets (7200 / 10, 86400 / 120,
// 432000 / 600); beyond that the size stays at 600 and the number grows.
TEST(MonitorMathTest, BucketSizeBoundaries) {
  const std::vector<std::pair<double, std::int32_t>> rows = {
      {0, 10},       {5, 10},       {10, 10},         {7199, 10},   {7200, 10},    {7200.001, 15}, {7201, 15},
      {10800, 15},   {10801, 20},   {14400, 20},      {21600, 30},  {21601, 60},   {43200, 60},    {43201, 90},
      {64800, 90},   {86400, 120},  {86400.001, 180}, {86401, 180}, {129600, 180}, {129601, 300},  {216000, 300},
      {216001, 600}, {432000, 600}, {432001, 600},    {1e9, 600},
  };
  for (auto [seconds, expected] : rows) {
    SCOPED_TRACE(seconds);
    EXPECT_EQ(MonitorMath::BucketSize(std::chrono::duration<double>(seconds)), expected);
  }
}

// One series with answers, one wholly lost and one never sent show the three states a cell must
// keep apart.
TEST(MonitorMathTest, BucketsAndCells) {
  // 14 samples in 10 s buckets: 10 and 4, then nothing.
  SeriesData a = Pattern("++++.+++++++++");
  a.Replies.Set(0, 1.004);
  a.Replies.Set(1, 2.006);
  // Samples 10 and 11 open the second bucket. Its mean is 27.26 / 4 = 6.815, which binary floating
  // point cannot hold exactly, so the expected value is computed with the same rounding instead of
  // being written out.
  a.Replies.Set(10, 3.125);
  a.Replies.Set(11, 4.135);
  // Eleven samples: ten fill the first bucket and one falls into the second.
  const SeriesData lost = Pattern("...........");  // all lost
  const SeriesData none;                           // nothing sent
  const std::vector<SeriesData> series = {a, lost, none};
  // 25 s in buckets of 10 s need three, the last of them reaching past the end.
  const auto buckets = MonitorMath::BuildBuckets(T0(), At(25), 1000, 10, series);
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].StartUtc, T0());
  EXPECT_EQ(buckets[1].StartUtc, At(10));
  EXPECT_EQ(buckets[2].StartUtc, At(20));
  // Bucket first, then series. Both the list of cells and the single cell are optional, hence the
  // two dereferences.
  auto cell = [&](std::size_t b, std::size_t s) { return *(*buckets[b].Cells)[s]; };
  ASSERT_EQ(buckets[0].Cells->size(), 3u);
  EXPECT_EQ(cell(0, 0).Sent, 10);
  EXPECT_EQ(cell(0, 0).Received, 9);
  // (1.004 + 2.006 + 7 * 10) / 9 = 8.1122..; max 10.
  EXPECT_EQ(cell(0, 0).RttAvgMs, 8.11);
  EXPECT_EQ(cell(0, 0).RttMaxMs, 10.0);
  EXPECT_EQ(cell(1, 0).Sent, 4);
  EXPECT_EQ(cell(1, 0).Received, 4);
  // The mean is rounded to 2 decimals, halves to even.
  EXPECT_EQ(cell(1, 0).RttAvgMs, Util::RoundHalfEven((3.125 + 4.135 + 10 + 10) / 4, 2));
  EXPECT_EQ(cell(1, 0).RttMaxMs, 10.0);
  // The time range reaches this bucket but the series does not: zero sent and no average, which
  // differs from ten sent and none received.
  EXPECT_EQ(cell(2, 0).Sent, 0);
  EXPECT_EQ(cell(2, 0).Received, 0);
  EXPECT_FALSE(cell(2, 0).RttAvgMs);
  // All lost: sent, none received, no round trips.
  EXPECT_EQ(cell(0, 1).Sent, 10);
  EXPECT_EQ(cell(0, 1).Received, 0);
  EXPECT_FALSE(cell(0, 1).RttAvgMs);
  EXPECT_FALSE(cell(0, 1).RttMaxMs);
  EXPECT_EQ(cell(1, 1).Sent, 1);
  EXPECT_EQ(cell(0, 2).Sent, 0);
}

// The number of buckets is the length of the watch divided by the bucket length, rounded up, and
// at least one. A bucket holds the samples whose send time lies in it, its end excluded. With 700
// ms and 1 s buckets, samples are sent at 0, 700, 1400, 2100 and 2800 ms, which gives 2, 1 and 2.
TEST(MonitorMathTest, BucketCountAndRanges) {
  struct Row {
    double Seconds;
    // Interval is in milliseconds, Length in seconds.
    std::int32_t Interval, Length;
    std::size_t Buckets;
    std::vector<std::int32_t> FirstCellSent;  // cell sent per bucket for a long series
  };
  const std::vector<Row> rows = {
      {0, 1000, 10, 1, {10}},  // end equal to start: one bucket
      {5, 1000, 10, 1, {10}},      {10, 1000, 10, 1, {10}},     {10.5, 1000, 10, 2, {10, 10}},
      {20, 1000, 10, 2, {10, 10}}, {30, 1000, 15, 2, {15, 15}},  // 15 s buckets
      {3, 700, 1, 3, {2, 1, 2}},  // ceil(0)=0..ceil(1000/700)=2, 2..ceil(2000/700)=3, 3..5
      {-5, 1000, 10, 1, {10}},    // an end before the start still gives one bucket
  };
  // Far more samples than any row needs, so the counts are limited by the bucket ranges alone. The
  // last bucket is not cut at the end of the watch: 10.5 s gives 10 and 10.
  SeriesData full;
  full.Sent = 100000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Seconds);
    const std::vector<SeriesData> series = {full};
    const auto b = MonitorMath::BuildBuckets(T0(), At(row.Seconds), row.Interval, row.Length, series);
    ASSERT_EQ(b.size(), row.Buckets);
    for (std::size_t i = 0; i < b.size(); ++i) EXPECT_EQ((*b[i].Cells)[0]->Sent, row.FirstCellSent[i]) << i;
  }
  // A day in 120 s buckets: 720 buckets of 120 samples.
  SeriesData day;
  day.Sent = 86400;
  const std::vector<SeriesData> series = {day};
  const auto b = MonitorMath::BuildBuckets(T0(), At(86400), 1000, 120, series);
  ASSERT_EQ(b.size(), 720u);
  EXPECT_EQ((*b.back().Cells)[0]->Sent, 120);
  EXPECT_EQ(b.back().StartUtc, At(86400 - 120));
}

// Average and maximum are each rounded to two decimals, exact halves to the even digit: 1.125 is
// 112.5 hundredths and becomes 1.12, 1.375 is 137.5 and becomes 1.38. The mean is taken from the
// unrounded times: 12.3456 and 0.0001 give 6.17285, so 6.17.
TEST(MonitorMathTest, RoundTripRounding) {
  struct Row {
    std::vector<double> Times;
    double Avg, Max;
  };
  const std::vector<Row> rows = {
      {{1.125}, 1.12, 1.12},  // an exact half goes to the even neighbour
      {{1.375}, 1.38, 1.38},
      {{2.5, 2.5}, 2.5, 2.5},
      {{1, 2}, 1.5, 2},
      {{0.125, 0.375}, 0.25, 0.38},
      {{0.005}, 0, 0},       // 0.5 hundredths: even is 0
      {{1e16}, 1e16, 1e16},  // too large to round
      {{12.3456, 0.0001}, 6.17, 12.35},
  };
  for (const Row& row : rows) {
    SeriesData s;
    s.Sent = static_cast<std::int32_t>(row.Times.size());
    for (std::size_t i = 0; i < row.Times.size(); ++i) s.Replies.Set(static_cast<std::int32_t>(i), row.Times[i]);
    const std::vector<SeriesData> series = {s};
    // One second still makes a bucket of the full 10 s, which takes in the one or two samples of
    // every row.
    const auto b = MonitorMath::BuildBuckets(T0(), At(1), 1000, 10, series);
    const auto& cell = *(*b[0].Cells)[0];
    EXPECT_EQ(cell.RttAvgMs, row.Avg) << row.Times[0];
    EXPECT_EQ(cell.RttMaxMs, row.Max) << row.Times[0];
  }
}

// A run needs at least three lost samples in a row. It starts at the first lost one and ends at
// the next answered one, or at Sent when none follows. In "+....+..+..." samples 1 to 4 give 1 to
// 5, samples 6 and 7 are too few, and 9 to 11 give 9 to 12.
TEST(MonitorMathTest, LossRunsTable) {
  struct Row {
    std::string Samples;
    std::vector<std::pair<double, double>> Runs;  // seconds from the start
  };
  const std::vector<Row> rows = {
      {"", {}},
      {"++++", {}},
      {"+..+", {}},          // two lost make no run
      {"+...+", {{1, 4}}},   // three do: from the first lost to the next answered
      {"...", {{0, 3}}},     // to sample Sent at the end
      {"+++...", {{3, 6}}},  // the last three lost: ends at start + Sent
      {"+....+..+...", {{1, 5}, {9, 12}}},
      {"..+...+", {{3, 6}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Samples);
    std::vector<LossRun> expected;
    for (auto [a, b] : row.Runs) expected.push_back({At(a), At(b)});
    EXPECT_EQ(MonitorMath::LossRuns(T0(), 1000, Pattern(row.Samples)), expected);
  }
  // An answer at sample Sent is beyond the series: the lost samples before it still form a run.
  SeriesData s = Pattern("+...");
  s.Replies.Set(4, 5.0);
  EXPECT_EQ(MonitorMath::LossRuns(T0(), 1000, s), (std::vector<LossRun>{{At(1), At(4)}}));
  // A 500 ms interval halves the times.
  EXPECT_EQ(MonitorMath::LossRuns(T0(), 500, Pattern("+...+")), (std::vector<LossRun>{{At(0.5), At(2)}}));
}

// The runs of all targets are joined wherever they overlap or touch, and the labels involved
// decide the scope. In the bridged row, public is lost from 1 to 4 and from 6 to 9; the other
// target's run from 3 to 7 closes the gap, so one outage from 1 to 9 remains.
TEST(MonitorMathTest, MergedOutagesAndScopes) {
  struct Row {
    std::string Name;
    std::vector<std::pair<std::string, std::string>> Targets;  // label, samples
    // Start and end in seconds, the labels in order, the scope.
    std::vector<std::tuple<double, double, std::vector<std::string>, std::string>> Outages;
  };
  const std::vector<Row> rows = {
      {"nothing lost", {{"gateway", "++++++"}, {"public", "++++++"}}, {}},
      {"gateway and public overlap",
       {{"gateway", "+....+++++"}, {"public", "+++....+++"}},
       {{1, 7, {"gateway", "public"}, "lan"}}},
      {"touching runs join",
       {{"public", "+...++++++"}, {"gateway", "++++...+++"}},
       {{1, 7, {"public", "gateway"}, "lan"}}},
      {"server and public: upstream",
       {{"zelvra-edge", "++....++"}, {"public", "++....++"}},
       {{2, 6, {"zelvra-edge", "public"}, "upstream"}}},
      {"server alone: partial", {{"zelvra-edge", "+...+"}, {"public", "+++++"}}, {{1, 4, {"zelvra-edge"}, "partial"}}},
      {"dns alone: partial", {{"dns", "...++"}}, {{0, 3, {"dns"}, "partial"}}},
      {"dns and gateway: lan", {{"dns", "...++"}, {"gateway", "+...+"}}, {{0, 4, {"dns", "gateway"}, "lan"}}},
      {"dns and public: partial", {{"dns", "...++"}, {"public", "...++"}}, {{0, 3, {"dns", "public"}, "partial"}}},
      {"separate runs stay apart",
       {{"public", "+...++...+"}},
       {{1, 4, {"public"}, "partial"}, {6, 9, {"public"}, "partial"}}},
      {"bridged by another target",
       {{"public", "+...++...+"}, {"zelvra-edge", "+++....+++"}},
       {{1, 9, {"public", "zelvra-edge"}, "upstream"}}},
      {"both families of one label listed once",
       {{"zelvra-edge", "+....+"}, {"zelvra-edge", "++...+"}},
       {{1, 5, {"zelvra-edge"}, "partial"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Name);
    std::vector<C::MonitorTarget> targets;
    std::vector<SeriesData> series;
    for (auto& [label, samples] : row.Targets) {
      // The size before the push is the index, so families alternate between 4 and 6. Two entries
      // with the same label thus stand for its IPv4 and IPv6 address.
      targets.push_back(Target(label, targets.size() % 2 ? 6 : 4));
      series.push_back(Pattern(samples));
    }
    const auto outages = MonitorMath::MergeOutages(T0(), 1000, targets, series);
    ASSERT_EQ(outages.size(), row.Outages.size());
    // CountOutages gets no targets, yet must agree with the merged list.
    EXPECT_EQ(MonitorMath::CountOutages(series), outages.size());
    for (std::size_t i = 0; i < outages.size(); ++i) {
      auto& [start, end, labels, scope] = row.Outages[i];
      EXPECT_EQ(outages[i].StartUtc, At(start)) << i;
      EXPECT_EQ(outages[i].EndUtc, At(end)) << i;
      EXPECT_EQ(C::PresentValues(outages[i].Targets), labels) << i;
      EXPECT_EQ(outages[i].Scope, scope) << i;
    }
  }
}

// The answered samples lie around 63/64 and 127/128, where 64-bit words of flags would meet. Both
// searches include From itself and return Limit when they find nothing before it: from 66 with
// limit 100 the answer at 127 is out of reach, so the result is 100.
TEST(MonitorMathTest, NextAnsweredAndLostAcrossWords) {
  ReplyTimes r;
  for (std::int32_t i : {0, 63, 64, 65, 127, 200}) r.Set(i, 1.0);
  struct Row {
    std::int32_t From, Limit, Answered, Lost;
  };
  const std::vector<Row> rows = {
      {0, 300, 0, 1},       {1, 300, 63, 1},      {63, 300, 63, 66},  {64, 300, 64, 66}, {66, 300, 127, 66},
      {128, 300, 200, 128}, {201, 300, 300, 201}, {66, 100, 100, 66}, {0, 0, 0, 0},      {250, 300, 300, 250},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(r.NextAnswered(row.From, row.Limit), row.Answered) << row.From;
    EXPECT_EQ(r.NextLost(row.From, row.Limit), row.Lost) << row.From;
  }
  // The bound is excluded: below 64 are 0 and 63, below 65 also 64.
  EXPECT_EQ(r.CountBelow(64), 2);
  EXPECT_EQ(r.CountBelow(65), 3);
  EXPECT_EQ(r.CountBelow(1000), 6);
  // A copy without times knows the answered samples only.
  const ReplyTimes bare = r.Prefix(128, false);
  EXPECT_TRUE(bare.Contains(127));
  EXPECT_FALSE(bare.Contains(200));
  // Sample 127 is known as answered, but its time was not copied.
  EXPECT_FALSE(bare.Find(127));
  // Of the six samples, 200 lies beyond the prefix.
  EXPECT_EQ(bare.CountBelow(1000), 5);
}

// The gateway makes it "lan" whatever else is lost. Without it, the server and the public address
// together mean "upstream", and anything less is "partial". The order of the labels does not
// matter.
TEST(MonitorMathTest, ScopeTable) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"dns", "gateway"}, "lan"},
      {{"zelvra-edge", "public"}, "upstream"},
      {{"public"}, "partial"},
      {{"zelvra-edge"}, "partial"},
      {{"dns", "public"}, "partial"},
      {{"gateway"}, "lan"},
      {{"public", "zelvra-edge", "gateway"}, "lan"},
  };
  for (auto& [labels, scope] : rows) EXPECT_EQ(MonitorMath::Scope(labels), scope);
}

TEST(MonitorMathTest, SeriesTextAndEquality) {
  SeriesData s;
  s.Sent = 3;
  s.Replies = {{0, 12.5}, {2, 13.0}};
  EXPECT_EQ(s.ToString(), "SeriesData { Sent = 3, Replies = { 0: 12.5, 2: 13 } }");
  EXPECT_EQ(SeriesData{}.ToString(), "SeriesData { Sent = 0, Replies = {} }");
  SeriesData t = s;
  EXPECT_EQ(s, t);
  // Changes the copy only; were the storage shared with s, the two would still be equal.
  t.Replies.Set(1, 1.0);
  EXPECT_NE(s, t);
  // Equality is by the answered samples, whatever the storage behind them.
  ReplyTimes a = {{5, 1.0}};
  ReplyTimes b = a.Prefix(100);
  EXPECT_EQ(a, b);
  // The prefix leaves out its bound, so sample 5 is not in Prefix(5).
  EXPECT_EQ(a.Prefix(5), ReplyTimes{});
  // A later answer replaces the earlier; nonsense is ignored.
  a.Set(5, 2.0);
  a.Set(-1, 1.0);
  a.Set(6, std::numeric_limits<double>::infinity());
  EXPECT_EQ(a.Find(5), 2.0);
  // Neither the negative index nor the infinite time was stored; sample 5 is the only one.
  EXPECT_EQ(a.CountBelow(100), 1);
  EXPECT_EQ(a.CountBelow(5), 0);
}

}  // namespace
}  // namespace Halvorn::Client::Monitoring
