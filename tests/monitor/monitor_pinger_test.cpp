// The two pingers on a simulated timeline: the macOS tools through a scripted streaming
// runner (captured macOS reply lines), and the ICMP engine through a timed fake.
#include "monitor/monitor_pinger.h"

#include <gtest/gtest.h>

#include "monitor/monitor_mode.h"
#include "monitor/monitor_sim.h"
#include "platform/system.h"

namespace Halvorn::Client::Monitoring {
namespace {

using namespace ZcMonitorTest;

std::string MacReply(std::int64_t seq, double ms, bool v6 = false) {
  char buf[160];
  if (v6)
    std::snprintf(buf, sizeof buf, "16 bytes from 2001:db8::7, icmp_seq=%lld hlim=57 time=%.3f ms",
                  static_cast<long long>(seq), ms);
  else
    std::snprintf(buf, sizeof buf, "64 bytes from 1.1.1.1: icmp_seq=%lld ttl=57 time=%.3f ms",
                  static_cast<long long>(seq), ms);
  return buf;
}

struct Bed {
  std::shared_ptr<FakeClock> Clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeToolRunner> Runner = std::make_shared<FakeToolRunner>(Clock);
  std::shared_ptr<TimedIcmpEcho> Icmp = std::make_shared<TimedIcmpEcho>(Clock);

  std::shared_ptr<const Platform::System> Mac() const {
    auto s = std::make_shared<Platform::System>();
    s->Os = Platform::OsKind::Macos;
    s->Processes = Runner;
    return s;
  }
  std::shared_ptr<const Platform::System> Linux() const {
    auto s = std::make_shared<Platform::System>();
    s->Os = Platform::OsKind::Linux;
    s->Icmp = Icmp;
    return s;
  }

  // Runs the pinger on one target for `length`; returns what the watch's end would count
  // (everything up to `length`, the due count taken there).
  SeriesData Run(std::shared_ptr<Pinger> pinger, const std::string& address, std::chrono::seconds length,
                 std::shared_ptr<Recorder> recorder = nullptr) {
    if (!recorder) recorder = std::make_shared<Recorder>(static_cast<std::int32_t>(length.count()) + 60);
    return RunAll(std::move(pinger), {address}, length, {recorder}).front();
  }

  std::vector<SeriesData> RunAll(std::shared_ptr<Pinger> pinger, const std::vector<std::string>& addresses,
                                 std::chrono::seconds length, std::vector<std::shared_ptr<Recorder>> recorders = {}) {
    const auto capacity = static_cast<std::int32_t>(length.count()) + 60;
    while (recorders.size() < addresses.size()) recorders.push_back(std::make_shared<Recorder>(capacity));
    std::vector<Watched> targets;
    for (std::size_t i = 0; i < addresses.size(); ++i)
      targets.push_back({asio::ip::make_address(addresses[i]), recorders[i]});
    Util::CancelSource stop;
    auto clock = Clock;
    auto main = [&]() -> asio::awaitable<int> {
      auto end = At(clock, length, [&] {
        for (auto& r : recorders) r->Tick(clock->Now());
        stop.Cancel();
      });
      Util::Spawn([end = std::move(end)]() mutable { return std::move(end); });
      co_await pinger->RunAsync(targets, length + std::chrono::seconds(30), stop.Token());
      co_return 0;
    };
    Simulate(*Clock, main());
    std::vector<SeriesData> out;
    for (auto& r : recorders) out.push_back(r->Snapshot(static_cast<std::int32_t>(length.count())));
    return out;
  }
};

TEST(ToolPinger, RunsThePingToolAndReadsItsReplies) {
  Bed bed;
  FakeToolRunner::Tool tool;
  tool.Lines = {{0s, "PING 1.1.1.1 (1.1.1.1): 56 data bytes"},
                {0.012s, MacReply(0, 12.345)},
                {1.011s, MacReply(1, 11.0)},
                {2.5s, "Request timeout for icmp_seq 2"},
                {3.010s, MacReply(3, 10.0)},
                {4.9s, MacReply(2, 2900.0)},  // a late answer for sample 2
                {5.010s, MacReply(5, 10.5)},
                {5.020s, MacReply(5, 10.6)}};  // a later line with the same number replaces it
  bed.Runner->Tools["1.1.1.1"] = tool;
  const auto s = bed.Run(MakeToolPinger(bed.Mac(), bed.Clock), "1.1.1.1", 8s);
  ASSERT_EQ(bed.Runner->Calls.size(), 1u);
  EXPECT_EQ(bed.Runner->Calls[0].File, "/sbin/ping");
  EXPECT_EQ(bed.Runner->Calls[0].Args, (std::vector<std::string>{"-n", "-i", "1", "1.1.1.1"}));
  ASSERT_TRUE(bed.Runner->Calls[0].Limit);
  EXPECT_EQ(s.Sent, 8);
  EXPECT_EQ(s.Replies, (ReplyTimes{{0, 12.345}, {1, 11.0}, {2, 2900.0}, {3, 10.0}, {5, 10.6}}));
}

TEST(ToolPinger, Ping6ForIpv6) {
  Bed bed;
  FakeToolRunner::Tool tool;
  tool.Lines = {{0.02s, MacReply(0, 20.0, true)}};
  bed.Runner->Tools["2001:db8::7"] = tool;
  const auto s = bed.Run(MakeToolPinger(bed.Mac(), bed.Clock), "2001:db8::7", 3s);
  EXPECT_EQ(bed.Runner->Calls.at(0).File, "/sbin/ping6");
  EXPECT_EQ(bed.Runner->Calls.at(0).Args, (std::vector<std::string>{"-n", "-i", "1", "2001:db8::7"}));
  EXPECT_EQ(s.Replies, (ReplyTimes{{0, 20.0}}));
}

TEST(ToolPinger, AToolThatCannotStartRecordsNothing) {
  Bed bed;
  bed.Runner->Tools["1.1.1.1"].Missing = true;
  const auto s = bed.Run(MakeToolPinger(bed.Mac(), bed.Clock), "1.1.1.1", 10s);
  EXPECT_EQ(s.Sent, 0);
  EXPECT_EQ(MonitorMode::LossText(s), "-");
  // No runner at all is the same.
  auto none = std::make_shared<Platform::System>();
  none->Os = Platform::OsKind::Macos;
  EXPECT_EQ(bed.Run(MakeToolPinger(none, bed.Clock), "1.1.1.1", 10s).Sent, 0);
}

TEST(ToolPinger, AToolThatExitsEarlyLeavesItsSamplesLost) {
  Bed bed;
  FakeToolRunner::Tool tool;
  for (int i = 0; i < 4; ++i) tool.Lines.push_back({std::chrono::duration<double>(i + 0.01), MacReply(i, 9.0)});
  tool.ExitsAfter = true;
  bed.Runner->Tools["1.1.1.1"] = tool;
  const auto s = bed.Run(MakeToolPinger(bed.Mac(), bed.Clock), "1.1.1.1", 20s);
  EXPECT_EQ(s.Sent, 20);
  EXPECT_EQ(s.Replies.CountBelow(20), 4);
  EXPECT_EQ(MonitorMode::LossText(s), "80%");
}

TEST(ToolPinger, SequenceNumbersThatWrapAfter65536Echoes) {
  Bed bed;
  FakeToolRunner::Tool tool;
  // Around 18.2 h into a day: the tool's 16-bit sequence numbers start again at 0.
  const std::vector<std::pair<std::int64_t, std::int64_t>> echoes = {
      // sample, printed sequence number
      {10, 10}, {65534, 65534}, {65535, 65535}, {65536, 0}, {65537, 1}, {86399, 20863}};
  for (auto [sample, seq] : echoes)
    tool.Lines.push_back({std::chrono::duration<double>(static_cast<double>(sample) + 0.02), MacReply(seq, 20.0)});
  // A late answer to sample 65535 (printed 65535) after the wrap still lands on it.
  tool.Lines.push_back({std::chrono::duration<double>(65537.5), MacReply(65535, 2400.0)});
  bed.Runner->Tools["1.1.1.1"] = tool;
  const auto s = bed.Run(MakeToolPinger(bed.Mac(), bed.Clock), "1.1.1.1", 86400s);
  EXPECT_EQ(s.Sent, 86400);
  EXPECT_EQ(s.Replies,
            (ReplyTimes{{10, 20.0}, {65534, 20.0}, {65535, 2400.0}, {65536, 20.0}, {65537, 20.0}, {86399, 20.0}}));
  // Samples 0 and 1 were never answered: the wrapped numbers did not land there.
  EXPECT_FALSE(s.Replies.Contains(0));
  EXPECT_FALSE(s.Replies.Contains(1));
}

TEST(ToolPinger, SampleForSequenceTable) {
  struct Row {
    std::int64_t Seq;
    double Expected;
    std::optional<std::int32_t> Sample;
  };
  const std::vector<Row> rows = {
      {0, 0.0, 0},
      {5, 5.2, 5},
      {5, 3.0, 5},  // early or late, same number
      {0, 65536.1, 65536},
      {1, 65537.0, 65537},
      {65535, 65537.4, 65535},
      {65535, 0.5, 65535},  // the nearest with those low bits that is not negative
      {20863, 86399.0, 86399},
      {100, 131172.0, 131172},  // twice wrapped
      {70000, 70000.0, 70000},  // a tool that does not wrap at 16 bits
      {-1, 3.0, std::nullopt},
  };
  for (const Row& row : rows) EXPECT_EQ(SampleForSequence(row.Seq, row.Expected), row.Sample) << row.Seq;
}

TEST(EnginePinger, OneEchoPerSecondOnAbsoluteDeadlines) {
  Bed bed;
  // Slow answers must not push the next echo later: no drift.
  bed.Icmp->Rtt = [](const std::string&, int nth) { return std::optional<double>(nth % 2 ? 900.0 : 30.0); };
  const auto s = bed.Run(MakeEnginePinger(bed.Linux(), bed.Clock), "10.13.3.2", 600s);
  const auto& sent = bed.Icmp->SentAt["10.13.3.2"];
  ASSERT_GE(sent.size(), 600u);
  for (std::size_t i = 0; i < 600; ++i) ASSERT_EQ(sent[i].count(), static_cast<double>(i)) << i;
  EXPECT_EQ(s.Sent, 600);
  EXPECT_EQ(s.Replies.CountBelow(600), 600);
  EXPECT_EQ(s.Replies.Find(1), 900.0);
}

// Six targets cost one timer a second between them: every echo of second n goes out from the
// timer that fired at n s, and each second sets exactly one timer (for the next).
TEST(EnginePinger, EverySecondsEchoesGoOutFromOneTimer) {
  Bed bed;
  const std::vector<std::string> six = {"10.0.0.1", "fd00::1", "198.51.100.7", "2001:db8::7", "1.1.1.1", "10.0.0.53"};
  std::map<std::string, std::vector<std::uint64_t>> timersBefore;  // per target, at each send
  bed.Icmp->OnSend = [&](const std::string& address) { timersBefore[address].push_back(bed.Clock->TimersSet()); };
  const auto series = bed.RunAll(MakeEnginePinger(bed.Linux(), bed.Clock), six, 120s);
  for (const auto& address : six) {
    SCOPED_TRACE(address);
    const auto& sent = bed.Icmp->SentAt[address];
    ASSERT_GE(sent.size(), 120u);
    for (std::size_t i = 0; i < 120; ++i) ASSERT_EQ(sent[i].count(), static_cast<double>(i)) << i;
    // The same timer count for the six sends of a second, one more each second.
    for (std::size_t i = 0; i < 120; ++i) {
      ASSERT_EQ(timersBefore[address][i], timersBefore[six[0]][i]) << i;
      if (i > 0) ASSERT_EQ(timersBefore[address][i], timersBefore[address][i - 1] + 1) << i;
    }
  }
  for (const auto& s : series) EXPECT_EQ(s.Replies.CountBelow(120), 120);
}

TEST(EnginePinger, AnswersCountUntilTheSettledWindowHasPassed) {
  Bed bed;
  // 1.9 s is accepted (the tool records late replies too); 2.5 s is past the window.
  bed.Icmp->Rtt = [](const std::string&, int nth) {
    return std::optional<double>(nth == 3 ? 1900.0 : nth == 4 ? 2500.0 : 8.0);
  };
  const auto s = bed.Run(MakeEnginePinger(bed.Linux(), bed.Clock), "10.13.3.2", 10s);
  EXPECT_EQ(s.Replies.Find(3), 1900.0);
  EXPECT_FALSE(s.Replies.Contains(4));
  EXPECT_EQ(s.Replies.CountBelow(10), 9);
}

TEST(EnginePinger, NoIcmpSocketRecordsNothing) {
  Bed bed;
  bed.Icmp->Fails = [](const std::string&, int) { return std::optional(Platform::EchoStatus::NotPermitted); };
  const auto s = bed.Run(MakeEnginePinger(bed.Linux(), bed.Clock), "10.13.3.2", 10s);
  EXPECT_EQ(s.Sent, 0);
  EXPECT_EQ(MonitorMode::LossText(s), "-");
  EXPECT_LE(bed.Icmp->SentAt["10.13.3.2"].size(), 2u);
  // Without an engine at all, the same.
  auto none = std::make_shared<Platform::System>();
  EXPECT_EQ(bed.Run(MakeEnginePinger(none, bed.Clock), "10.13.3.2", 10s).Sent, 0);
}

TEST(EnginePinger, FailingEchoesAreLostSamples) {
  Bed bed;
  bed.Icmp->Throws = [](const std::string&, int nth) { return nth >= 5 && nth < 9; };
  bed.Icmp->Fails = [](const std::string&, int nth) {
    return nth == 12 ? std::optional(Platform::EchoStatus::Unreachable) : std::nullopt;
  };
  const auto s = bed.Run(MakeEnginePinger(bed.Linux(), bed.Clock), "10.13.3.2", 20s);
  EXPECT_EQ(s.Sent, 20);
  EXPECT_EQ(s.Replies.CountBelow(20), 15);
  const auto runs = MonitorMath::LossRuns(bed.Clock->UtcNow(), 1000, s);
  EXPECT_EQ(runs.size(), 1u);
}

TEST(EnginePinger, AnEngineThatNeverAnswersDoesNotPileUpEchoes) {
  Bed bed;
  bed.Icmp->Rtt = [](const std::string&, int) { return std::optional<double>(); };
  // An engine that overruns its limits: every echo waits far longer than asked.
  class Stuck final : public Platform::IcmpEcho {
   public:
    explicit Stuck(std::shared_ptr<FakeClock> c) : clock(std::move(c)) {}
    std::shared_ptr<FakeClock> clock;
    int calls = 0;
    asio::awaitable<Platform::EchoResult> EchoAsync(Platform::EchoRequest, Util::CancelToken cancel) override {
      ++calls;
      co_await clock->SleepUntil(clock->Now() + 1h, cancel);
      co_return Platform::EchoResult{};
    }
  };
  auto stuck = std::make_shared<Stuck>(bed.Clock);
  auto system = std::make_shared<Platform::System>();
  system->Icmp = stuck;
  const auto s = bed.Run(MakeEnginePinger(system, bed.Clock), "10.13.3.2", 60s);
  EXPECT_EQ(stuck->calls, 4);
  EXPECT_EQ(s.Sent, 60);
  EXPECT_EQ(s.Replies.CountBelow(60), 0);
}

}  // namespace
}  // namespace Halvorn::Client::Monitoring

namespace Halvorn::Client::Monitoring {
namespace {

// The real clock: a wait ends at its deadline, never before; a cancelled wait ends at once
// with the cancellation, however far its deadline is.
TEST(SystemClock, SleepsToTheDeadlineAndEndsOnCancellation) {
  auto clock = Platform::MakeSystemClock();
  const auto deadline = clock->Now() + std::chrono::milliseconds(30);
  Util::RunSync(Util::SleepUntil(clock, deadline, Util::CancelToken{}));
  EXPECT_GE(clock->Now(), deadline);
  Util::RunSync(Util::SleepUntil(clock, clock->Now() - std::chrono::seconds(1), Util::CancelToken{}));

  Util::CancelSource source;
  source.CancelAfter(std::chrono::milliseconds(20));
  EXPECT_THROW(Util::RunSync(Util::SleepUntil(clock, clock->Now() + std::chrono::hours(1), source.Token())),
               Util::OperationCancelled);
  Util::CancelSource already;
  already.Cancel();
  EXPECT_THROW(Util::RunSync(Util::SleepUntil(clock, clock->Now() + std::chrono::hours(1), already.Token())),
               Util::OperationCancelled);
}

}  // namespace
}  // namespace Halvorn::Client::Monitoring
