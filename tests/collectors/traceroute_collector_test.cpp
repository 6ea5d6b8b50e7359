#include "collectors/traceroute_collector.h"

#include <gtest/gtest.h>

#include "collectors/fake_icmp_echo.h"
#include "contract/report.h"
#include "support/fixture.h"
#include "util/async.h"
#include "util/fake_process_runner.h"

namespace Halvorn::Client::Collectors {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using Contracts::TracerouteHop;
using Util::Testing::FakeProcessRunner;
using ZcTest::FakeIcmpEcho;
using ZcTest::Fixture;

Contracts::TracerouteResult Trace(std::shared_ptr<const Platform::System> system, const std::string& address) {
  return Util::RunSync(
      TracerouteCollector::TraceAsync(std::move(system), "check.zelvra.example", make_address(address), {}));
}

Util::Proc::Result Output(std::string out) {
  Util::Proc::Result r;
  r.StdOut = std::move(out);
  return r;
}

std::vector<std::string> ToolArgs(const std::string& address) {
  return {"-n", "-I", "-q", "3", "-w", "1", "-m", "30", address};
}

std::vector<TracerouteHop> Hops(const Contracts::TracerouteResult& r) {
  std::vector<TracerouteHop> out;
  if (r.Hops)
    for (const auto& h : *r.Hops) out.push_back(*h);
  return out;
}

TracerouteHop Hop(int ttl, std::optional<std::string> address) {
  TracerouteHop h;
  h.Ttl = ttl;
  h.Address = std::move(address);
  h.RttMs = std::vector<std::optional<double>>{std::nullopt};
  return h;
}

std::vector<int> Ttls(const std::vector<TracerouteHop>& hops) {
  std::vector<int> out;
  for (const auto& h : hops) out.push_back(h.Ttl);
  return out;
}

TEST(TracerouteMacTest, ToolsArgumentsAndReachedTarget) {
  FakeProcessRunner fake;
  fake.Add("/usr/sbin/traceroute", ToolArgs("1.1.1.1"), Output(Fixture("macos/traceroute_reached.txt")));
  fake.Add("/usr/sbin/traceroute6", ToolArgs("2606:4700:4700::1111"), Output(Fixture("macos/traceroute6_reached.txt")));
  auto v4 = Trace(ZcTest::MacSystem(fake), "1.1.1.1");
  EXPECT_TRUE(v4.Reached);
  EXPECT_EQ(v4.TargetAddress, "1.1.1.1");
  EXPECT_EQ(v4.IpVersion, 4);
  auto hops = Hops(v4);
  EXPECT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hops[0].Address, "192.168.1.1");
  EXPECT_EQ(*hops[0].RttMs, (std::vector<std::optional<double>>{2.35, 1.88, 1.9}));
  EXPECT_FALSE(hops[2].Address);
  auto v6 = Trace(ZcTest::MacSystem(fake), "2606:4700:4700::1111");
  EXPECT_TRUE(v6.Reached);
  EXPECT_EQ(v6.IpVersion, 6);
  EXPECT_EQ(Hops(v6).size(), 3u);
  ASSERT_EQ(fake.Calls().size(), 2u);
  EXPECT_EQ(fake.Calls()[0].Limit, 45000ms);
}

TEST(TracerouteMacTest, SilentTailTrimmedAndMissingTool) {
  FakeProcessRunner fake;
  fake.Add("/usr/sbin/traceroute", ToolArgs("203.0.113.50"), Output(Fixture("macos/traceroute_silent_tail.txt")));
  auto r = Trace(ZcTest::MacSystem(fake), "203.0.113.50");
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(Ttls(Hops(r)), (std::vector<int>{1, 2}));

  FakeProcessRunner missing;
  missing.AddMissing("/usr/sbin/traceroute6");
  auto none = Trace(ZcTest::MacSystem(missing), "2001:db8::1");
  EXPECT_FALSE(none.Reached);
  EXPECT_TRUE(Hops(none).empty());
  EXPECT_EQ(none.TargetAddress, "2001:db8::1");
  // A zone is written as its number, as everywhere in the report (the loopback's would have a name).
  EXPECT_EQ(Trace(ZcTest::MacSystem(missing), "fe80::1%1").TargetAddress, "fe80::1%1");
}

TEST(TracerouteTrimTest, TableOfCases) {
  auto answering = [](std::initializer_list<int> answer, int count) {
    std::vector<TracerouteHop> hops;
    for (int ttl = 1; ttl <= count; ++ttl) {
      bool a = std::find(answer.begin(), answer.end(), ttl) != answer.end();
      hops.push_back(Hop(ttl, a ? std::optional<std::string>("10.0.0." + std::to_string(ttl)) : std::nullopt));
    }
    return hops;
  };
  struct Case {
    const char* Name;
    std::vector<TracerouteHop> Hops;
    std::optional<std::int32_t> Reaching;
    std::vector<int> Kept;
  };
  std::vector<Case> cases{
      {"reached at 7, hops 8 and 9 listed", answering({1, 2, 3, 4, 5, 6, 7, 8, 9}, 9), 7, {1, 2, 3, 4, 5, 6, 7}},
      {"hops 1-5 answer, 6-30 silent", answering({1, 2, 3, 4, 5}, 30), std::nullopt, {1, 2, 3, 4, 5, 6}},
      {"nothing answers", answering({}, 30), std::nullopt, {1}},
      {"reached at 3 and again later", answering({1, 2, 3, 4, 5}, 5), 3, {1, 2, 3}},
      {"last hop answers, nothing after it", answering({1, 2}, 2), std::nullopt, {1, 2}},
      {"empty", {}, std::nullopt, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Ttls(TracerouteCollector::TrimHops(c.Hops, c.Reaching)), c.Kept);
  }
}

// A path of two routers before the target at TTL 3.
Platform::EchoResult Path(const Platform::EchoRequest& r, bool targetSilent) {
  if (r.Ttl == 1) return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.13.1.1"), 0.5);
  if (r.Ttl == 2) return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.13.2.2"), 1.005);
  if (targetSilent) return ZcTest::Status(Platform::EchoStatus::Timeout);
  return ZcTest::Reply(r, 1.5);
}

TEST(TracerouteEngineTest, HopsUpToTheTarget) {
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) { return Path(r, false); });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.3.2");
  EXPECT_TRUE(r.Reached);
  auto hops = Hops(r);
  ASSERT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(hops[0].Address, "10.13.1.1");
  EXPECT_EQ(hops[1].Address, "10.13.2.2");
  EXPECT_EQ(hops[2].Address, "10.13.3.2");
  EXPECT_EQ(*hops[1].RttMs, (std::vector<std::optional<double>>{1.0, 1.0, 1.0}));  // 1.005 rounds to even
  for (const auto& q : engine->Requests()) {
    EXPECT_EQ(q.Limit, 1000ms);
    EXPECT_FALSE(q.DontFragment);
    EXPECT_LE(q.Ttl, 30);
  }
}

TEST(TracerouteEngineTest, SilentTargetEndsWithOneSilentHop) {
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) { return Path(r, true); });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.3.3");
  EXPECT_FALSE(r.Reached);
  auto hops = Hops(r);
  ASSERT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(hops[2].Address);
  EXPECT_EQ(*hops[2].RttMs, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine->Requests().size(), 90u);  // every hop up to 30, three probes each
}

TEST(TracerouteEngineTest, FirstAnswerNamesTheHop) {
  // Probes of hop 1 answered by two routers, the first probe lost.
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int nth) {
    if (r.Ttl == 1) {
      switch (nth % 3) {
        case 0: return ZcTest::Status(Platform::EchoStatus::Timeout);
        case 1: return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.0.0.2"), 2.0);
        default: return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.0.0.3"), 3.0);
      }
    }
    return ZcTest::Reply(r, 4.0);
  });
  auto hops = Hops(Trace(ZcTest::LinuxSystem(engine), "10.0.0.9"));
  ASSERT_EQ(hops.size(), 2u);
  ASSERT_TRUE(hops[0].Address);
  EXPECT_TRUE(*hops[0].Address == "10.0.0.2" || *hops[0].Address == "10.0.0.3");
  int answered = 0;
  for (const auto& t : *hops[0].RttMs) answered += t.has_value();
  EXPECT_EQ(answered, 2);
}

TEST(TracerouteEngineTest, EndsAtTheHopThatReportsTheTargetUnreachable) {
  // The second router has no route: it answers every later TTL with "unreachable".
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) {
    if (r.Ttl == 1) return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.13.1.1"), 0.5);
    return ZcTest::Status(Platform::EchoStatus::Unreachable, make_address("10.13.2.2"), 0.75);
  });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.9.9");
  EXPECT_FALSE(r.Reached);
  auto hops = Hops(r);
  ASSERT_EQ(Ttls(hops), (std::vector<int>{1, 2}));
  EXPECT_EQ(hops[1].Address, "10.13.2.2");
  EXPECT_EQ(*hops[1].RttMs, (std::vector<std::optional<double>>{0.75, 0.75, 0.75}));
  EXPECT_LE(engine->Requests().size(), 18u);  // no batch after the first
}

TEST(TracerouteEngineTest, NoSocketIsNoTrace) {
  auto engine = std::make_shared<FakeIcmpEcho>(
      [](const Platform::EchoRequest&, int) { return ZcTest::Status(Platform::EchoStatus::NotPermitted); });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.3.2");
  EXPECT_FALSE(r.Reached);
  EXPECT_TRUE(Hops(r).empty());
  EXPECT_TRUE(Hops(Trace(ZcTest::LinuxSystem(nullptr), "10.13.3.2")).empty());
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
