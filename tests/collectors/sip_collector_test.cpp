#include "collectors/sip_collector.h"
#include "platform/random_source.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace Halvorn::Client::Collectors {
namespace {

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

}  // namespace
}  // namespace Halvorn::Client::Collectors
