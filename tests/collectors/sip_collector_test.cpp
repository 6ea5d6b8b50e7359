/*
 * Checks three helpers of the SIP collector: matching a reply to its request by Via branch, making
 * random identifiers, and finding the local address used toward a peer.
 */
#include "collectors/sip_collector.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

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
  // Two hex digits per byte, so 6 bytes give 12 characters.
  for (std::size_t bytes : {6u, 8u, 10u, 12u}) {
    std::string id = SipCollector::RandomHex(bytes);
    EXPECT_EQ(id.size(), bytes * 2);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
}

TEST(SipLocalAddress, LoopbackRouteGivesLoopback) {
  auto v4 = SipCollector::LocalAddressToward(asio::ip::make_address("127.0.0.1"));
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
