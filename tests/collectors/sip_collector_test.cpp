#include "collectors/sip_collector.h"
#include "platform/random_source.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <string>

#include "contract/report.h"
#include "platform/system.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"

namespace Halvorn::Client::Collectors {
namespace {

// A reply is refused when it has a branch and none of its branches equals ours exactly. One match
// among several Via lines is enough, and text without a branch, even empty text, passes.
TEST(SipReplyMatch, BranchRules) {
  struct Case {
    std::string text;
    bool accepted;
  } cases[] = {
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5070;branch=z9hG4bKabc;rport\r\n\r\n", true},
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5070;branch=z9hG4bKother\r\n\r\n", false},
      {"SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 10.0.0.2:5070\r\n\r\n", true},  // no branch at all
      {"SIP/2.0 200 OK\r\nVia: x;branch=z9hG4bKother\r\nVia: y;branch=z9hG4bKabc\r\n\r\n", true},
      {"SIP/2.0 200 OK\r\nVia: x;branch=Z9HG4BKABC\r\n\r\n", false},  // ordinal comparison
      {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(SipCollector::AcceptsReply(c.text, "z9hG4bKabc"), c.accepted) << c.text;
}

TEST(SipIdentifiers, LowerHexOfTheRightLengthAndFresh) {
  std::set<std::string> seen;
  auto random = Platform::MakeSystemRandom();
  for (std::size_t bytes : {6u, 8u, 10u, 12u}) {
    std::string id = SipCollector::RandomHex(*random, bytes);
    EXPECT_EQ(id.size(), bytes * 2);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

// The identifiers are the given source's bytes, high nibble first: nothing else is drawn from.
TEST(SipIdentifiers, DrawnFromTheGivenSource) {
  struct Counting final : Platform::RandomSource {
    std::uint8_t next = 0xf0;
    void Fill(std::span<std::uint8_t> out) override {
      for (auto& b : out) b = next++;
    }
  } counting;
  EXPECT_EQ(SipCollector::RandomHex(counting, 3), "f0f1f2");
  EXPECT_EQ(SipCollector::RandomHex(counting, 2), "f3f4");
}

TEST(SipLocalAddress, LoopbackRouteGivesLoopback) {
  auto v4 = SipCollector::LocalAddressToward(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->to_string(), "127.0.0.1");
}

// Each attempt waits 2 s for its reply on the platform's clock: with nobody answering on
// loopback, the check ends only when virtual time has passed every attempt's wait (two ports,
// two sends each), and not a moment before.
TEST(SipReplyWait, RunsOnThePlatformClock) {
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  auto system = std::make_shared<Platform::System>();
  system->Random = Platform::MakeSystemRandom();
  system->Time = clock;
  std::vector<SipTarget> targets{{asio::ip::make_address("127.0.0.1"), "tok"}};
  auto done = std::async(std::launch::async, [&] {
    return Util::RunSync(SipCollector::CollectAsync(system, targets, "ZelvraCheck/1.0", {}));
  });
  for (int wait = 0; wait < 4; ++wait) {
    ASSERT_TRUE(ZcTest::Eventually([&] { return clock->PendingTimers() > 0; })) << "wait " << wait;
    EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock->Advance(std::chrono::seconds(2));
  }
  const auto records = done.get();
  EXPECT_EQ(clock->Elapsed(), std::chrono::seconds(8));
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_FALSE(r.Answered);
    EXPECT_FALSE(r.RttMs.has_value());
  }
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
