/*
 * Checks the ping collector in its two forms: reading the output of the macOS ping tools, and
 * sending rounds of echoes through an ICMP engine. Fakes take the place of both, the tools
 * answering with captured output and the engine with a function of the request and its index. The
 * tests fix how requests are counted: a lost or failed echo counts as sent, while a missing tool
 * or a refused socket counts as nothing sent. One test steps a virtual clock to the edge of each
 * round to prove the spacing.
 */
#include "collectors/ping_collector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "collectors/fake_icmp_echo.h"
#include "contract/report.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/fake_process_runner.h"
#include "util/rtt_stats.h"

namespace Halvorn::Client::Collectors {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using Util::Testing::FakeProcessRunner;
using ZcTest::FakeIcmpEcho;
using ZcTest::Fixture;

// Runs the whole collection on the calling thread and returns when each target has its result, in
// the order of the targets.
std::vector<Contracts::PingResult> Collect(std::shared_ptr<const Platform::System> system,
                                           std::vector<PingTarget> targets) {
  return Util::RunSync(PingCollector::CollectAsync(std::move(system), std::move(targets), {}));
}

Util::Proc::Result Output(std::string out, int exit = 0) {
  Util::Proc::Result r;
  r.ExitCode = exit;
  r.StdOut = std::move(out);
  return r;
}

// Expected values come from the same RttStats the program has, so this proves which replies went
// into the statistics, not the arithmetic itself. An empty list would fail at the fatal check, so
// targets without replies are tested by hand.
void ExpectStats(const Contracts::PingResult& r, std::vector<double> replies) {
  auto stats = Util::RttStats::From(replies);
  ASSERT_TRUE(stats);
  EXPECT_EQ(r.RttMinMs, stats->Min);
  EXPECT_EQ(r.RttAvgMs, stats->Avg);
  EXPECT_EQ(r.RttMaxMs, stats->Max);
  EXPECT_EQ(r.JitterMs, stats->Jitter);
}

TEST(PingMacTest, EachTargetWithItsToolAndArguments) {
  FakeProcessRunner fake;
  // The runner is scripted per exact command line, so a changed flag or order would no longer find
  // its output. IPv6 has its own tool and goes without the -W pair.
  fake.Add("/sbin/ping", {"-n", "-c", "10", "-i", "0.2", "-W", "1000", "1.1.1.1"},
           Output(Fixture("macos/ping_partial_loss.txt")));
  fake.Add("/sbin/ping6", {"-n", "-c", "10", "-i", "0.2", "2606:4700:4700::1111"},
           Output(Fixture("macos/ping6_all_replies.txt")));
  fake.Add("/sbin/ping", {"-n", "-c", "10", "-i", "0.2", "-W", "1000", "203.0.113.9"},
           Output(Fixture("macos/ping_unreachable.txt"), 2));
  fake.Add("/sbin/ping", {"-n", "-c", "10", "-i", "0.2", "-W", "1000", "198.51.100.20"},
           Output(Fixture("macos/ping_cut_off.txt"), -1));
  // Each target is a name to show, a label and the address to ping. The second one shows the
  // difference: its name comes back as the target, while its IPv6 address picks the tool.
  auto results =
      Collect(ZcTest::MacSystem(fake), {{"1.1.1.1", "public", make_address("1.1.1.1")},
                                        {"check.zelvra.example", "zelvra-edge", make_address("2606:4700:4700::1111")},
                                        {"203.0.113.9", "gateway", make_address("203.0.113.9")},
                                        {"198.51.100.20", "dns", make_address("198.51.100.20")}});
  ASSERT_EQ(results.size(), 4u);

  // 7 of 10: statistics over the seven replies.
  EXPECT_EQ(results[0].Target, "1.1.1.1");
  EXPECT_EQ(results[0].Label, "public");
  EXPECT_EQ(results[0].IpVersion, 4);
  EXPECT_EQ(results[0].Sent, 10);
  EXPECT_EQ(results[0].Received, 7);
  ExpectStats(results[0], {12.345, 11.802, 14.118, 10.996, 13.407, 12.050, 15.020});
  // The smallest reply is 10.996 and is reported as 11.0, while 15.020 stays 15.02: the values are
  // rounded to hundredths.
  EXPECT_EQ(results[0].RttMinMs, 11.0);
  EXPECT_EQ(results[0].RttMaxMs, 15.02);

  EXPECT_EQ(results[1].Target, "check.zelvra.example");
  EXPECT_EQ(results[1].IpVersion, 6);
  // The captured summary speaks of 4 packets, and that wins over the 10 asked for on the command
  // line.
  EXPECT_EQ(results[1].Sent, 4);
  EXPECT_EQ(results[1].Received, 4);

  // Unreachable: the tool's exit code is no error, the summary counts.
  EXPECT_EQ(results[2].Sent, 10);
  EXPECT_EQ(results[2].Received, 0);
  // Without replies the times stay empty; a zero would read as a very fast answer.
  EXPECT_FALSE(results[2].RttMinMs);
  EXPECT_FALSE(results[2].JitterMs);

  // Stopped at its limit without a summary: 10 sent, the captured replies.
  EXPECT_EQ(results[3].Sent, 10);
  EXPECT_EQ(results[3].Received, 2);

  // Ten echoes 0.2 s apart take 1.8 s to send, and the last may wait another second, so 6 s stops
  // only a run that hangs.
  for (const auto& call : fake.Calls()) EXPECT_EQ(call.Limit, std::chrono::milliseconds(6000));
}

TEST(PingMacTest, MissingToolSendsNothing) {
  FakeProcessRunner fake;
  fake.AddMissing("/sbin/ping");
  auto results = Collect(ZcTest::MacSystem(fake), {{"192.168.1.1", "gateway", make_address("192.168.1.1")}});
  ASSERT_EQ(results.size(), 1u);
  // Not 10 sent and 10 lost: that would look like a dead network when no packet went out. The
  // target still gets its record.
  EXPECT_EQ(results[0].Sent, 0);
  EXPECT_EQ(results[0].Received, 0);
  EXPECT_FALSE(results[0].RttAvgMs);
}

TEST(PingMacTest, EmptyTargetListStartsNothing) {
  FakeProcessRunner fake;
  EXPECT_TRUE(Collect(ZcTest::MacSystem(fake), {}).empty());
  EXPECT_TRUE(fake.Calls().empty());
}

TEST(PingBuildResultTest, OneReplyHasNoJitter) {
  double one[] = {7.5};
  // The IP version is taken from the address, and the sent count is passed through as given.
  // Minimum, average and maximum of a single reply are the reply itself; jitter needs a second one
  // to compare with.
  auto r = PingCollector::BuildResult({"a", "dns", make_address("fe80::1")}, 10, one);
  EXPECT_EQ(r.IpVersion, 6);
  EXPECT_EQ(r.Sent, 10);
  EXPECT_EQ(r.Received, 1);
  EXPECT_EQ(r.RttMinMs, 7.5);
  EXPECT_EQ(r.RttAvgMs, 7.5);
  EXPECT_EQ(r.RttMaxMs, 7.5);
  EXPECT_FALSE(r.JitterMs);
}

TEST(PingEngineTest, RoundsPerTargetWithTheSilentOnesDropped) {
  // .1 answers all, .2 never, .3 loses requests 2, 4 and 7, .4 answers only the first.
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int nth) {
    auto t = r.Target.to_string();
    // The index counts from 0 for each target separately, so the ten replies take 1 to 10 ms, the
    // list checked below.
    if (t == "10.0.0.1") return ZcTest::Reply(r, 1.0 + nth);
    // Its first two echoes are answered, so the later losses cannot drop it: 10 sent less 3 lost
    // gives 7.
    if (t == "10.0.0.3" && nth != 2 && nth != 4 && nth != 7) return ZcTest::Reply(r, 5.0);
    // One reply and then nine losses in a row, which shows that dropping depends on having had no
    // reply at all, not on the number of losses.
    if (t == "10.0.0.4" && nth == 0) return ZcTest::Reply(r, 3.25);
    return ZcTest::Status(Platform::EchoStatus::Timeout);
  });
  auto results = Collect(ZcTest::LinuxSystem(engine), {{"10.0.0.1", "gateway", make_address("10.0.0.1")},
                                                       {"10.0.0.2", "dns", make_address("10.0.0.2")},
                                                       {"10.0.0.3", "zelvra-edge", make_address("10.0.0.3")},
                                                       {"10.0.0.4", "public", make_address("10.0.0.4")}});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].Sent, 10);
  EXPECT_EQ(results[0].Received, 10);
  ExpectStats(results[0], {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
  EXPECT_EQ(results[1].Sent, 3);  // dropped after three requests without any reply
  EXPECT_EQ(results[1].Received, 0);
  EXPECT_EQ(results[2].Sent, 10);
  EXPECT_EQ(results[2].Received, 7);
  EXPECT_EQ(results[3].Sent, 10);  // one reply keeps it in
  EXPECT_EQ(results[3].Received, 1);
  EXPECT_EQ(results[3].RttMinMs, 3.25);
  EXPECT_FALSE(results[3].JitterMs);
  for (const auto& r : engine->Requests()) {
    EXPECT_EQ(r.Ttl, 64);
    // Unlike the MTU sweep, a plain ping may be fragmented on its way.
    EXPECT_FALSE(r.DontFragment);
    EXPECT_EQ(r.Limit, 1000ms);
    EXPECT_EQ(r.PayloadBytes, 56);
  }
  // Checks the engine's own record too, so that the 3 reported is what really went out.
  EXPECT_EQ(engine->RequestsTo("10.0.0.2").size(), 3u);
}

TEST(PingEngineTest, NoSocketIsNothingSentNotThreeLosses) {
  auto engine = std::make_shared<FakeIcmpEcho>(
      [](const Platform::EchoRequest&, int) { return ZcTest::Status(Platform::EchoStatus::NotPermitted); });
  auto results = Collect(ZcTest::LinuxSystem(engine),
                         {{"10.0.0.1", "gateway", make_address("10.0.0.1")}, {"::1", "public", make_address("::1")}});
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    // A refused socket means the echo never left, so it is not counted, while a timeout in the
    // test above is.
    EXPECT_EQ(r.Sent, 0);
    EXPECT_EQ(r.Received, 0);
  }
  EXPECT_EQ(engine->Requests().size(), 2u);  // one attempt each, then no more

  auto none = Collect(ZcTest::LinuxSystem(nullptr), {{"10.0.0.1", "gateway", make_address("10.0.0.1")}});
  // A system without any engine still gives one record per target.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].Sent, 0);
}

TEST(PingEngineTest, LocalFailuresCountAsSentWithoutReply) {
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int nth) {
    // Odd indexes 1, 3, 5, 7 and 9 fail, which leaves five replies. Unlike a refused permission,
    // such a failure counts as sent and does not stop the rounds; the reply at index 0 keeps the
    // target in.
    if (nth % 2) return ZcTest::Status(Platform::EchoStatus::Failed);
    return ZcTest::Reply(r, 2.0);
  });
  auto results = Collect(ZcTest::LinuxSystem(engine), {{"10.0.0.1", "gateway", make_address("10.0.0.1")}});
  EXPECT_EQ(results[0].Sent, 10);
  EXPECT_EQ(results[0].Received, 5);
}

// The rounds are paced on the system's clock: a round of echoes that all answered at once is
// followed by the next one 200 ms after the first began, not earlier, so ten rounds take 1.8 s
// of the clock and none of real time.
TEST(PingEngineTest, RoundsStartTwoHundredMillisecondsApartOnTheSystemsClock) {
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  // Guards sentAt, which the engine's callback fills while the test thread reads it.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> sentAt;  // of each echo, on the clock
  auto engine = std::make_shared<FakeIcmpEcho>([&](const Platform::EchoRequest& r, int) {
    std::lock_guard lock(mutex);
    sentAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock->Elapsed()));
    return ZcTest::Reply(r, 1.0);
  });
  auto system = std::make_shared<Platform::System>();
  system->Os = Platform::OsKind::Linux;
  system->Icmp = engine;
  system->Time = clock;
  std::shared_ptr<const Platform::System> bundle = system;
  // Starts the collection in the background, so that this thread can move the clock while the
  // rounds run.
  auto check = Util::Spawn([bundle] {
    return PingCollector::CollectAsync(bundle,
                                       {{"10.0.0.1", "gateway", make_address("10.0.0.1")},
                                        {"10.0.0.2", "dns", make_address("10.0.0.2")}},
                                       {});
  });
  // Returns a copy made under the lock, so the caller can look through it while more echoes are
  // added.
  auto sent = [&] {
    std::lock_guard lock(mutex);
    return sentAt;
  };
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Two targets make two echoes per round: 2 after the first round, 20 after the tenth.
    const auto want = static_cast<std::size_t>(2 * (round + 1));
    ASSERT_TRUE(ZcTest::Eventually([&] { return sent().size() >= want; }));
    // Nothing follows the tenth round. The clock is not moved again, so the collection has to end
    // without another pause.
    if (round < 9) {
      // Just before the next round is due, nothing more goes out.
      ASSERT_TRUE(ZcTest::Eventually([&] { return clock->PendingTimers() == 1; }));
      // Stops 1 ms short, at 199 ms after the first round, then goes on to 200. The pending timer
      // is awaited first, because time passed before it is set would not show when it fires.
      clock->AdvanceTo(ZcTest::VirtualClock::Start() + std::chrono::milliseconds(200 * (round + 1) - 1));
      EXPECT_EQ(sent().size(), want);
      clock->AdvanceTo(ZcTest::VirtualClock::Start() + std::chrono::milliseconds(200 * (round + 1)));
    }
  }
  auto results = Util::RunSync(check.Await({}));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Sent, 10);
  EXPECT_EQ(results[1].Received, 10);
  const auto times = sent();
  ASSERT_EQ(times.size(), 20u);
  // Dividing by 2 gives both echoes of a round the same time: entries 0 and 1 at 0 ms, 2 and 3 at
  // 200 ms, 18 and 19 at 1800 ms.
  for (std::size_t i = 0; i < times.size(); ++i) EXPECT_EQ(times[i], std::chrono::milliseconds(200 * (i / 2))) << i;
}

TEST(PingEngineTest, CancellationEndsTheCheck) {
  Util::CancelSource cancel;
  // Cancelled up front, with an engine that answers everything: the caller must get the exception,
  // not a finished result.
  cancel.Cancel();
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) { return ZcTest::Reply(r, 1); });
  std::vector<PingTarget> targets{{"10.0.0.1", "gateway", make_address("10.0.0.1")}};
  EXPECT_THROW(Util::RunSync(PingCollector::CollectAsync(ZcTest::LinuxSystem(engine), targets, cancel.Token())),
               Util::OperationCancelled);
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
