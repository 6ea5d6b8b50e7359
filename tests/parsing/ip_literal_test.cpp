// Addresses by family for the per-family checks: IPv4 in IPv6 notation is of neither family.
#include "parsing/ip_literal.h"

#include <gtest/gtest.h>

namespace Halvorn::Client::Parsing {
namespace {

TEST(IsOfFamily, Ipv4InIpv6NotationIsNoIpv6Address) {
  struct Case {
    const char* Address;
    bool Of4, Of6;
  };
  const Case cases[] = {
      {"203.0.113.81", true, false},
      {"2001:db8::51", false, true},
      {"fd00::11", false, true},
      {"::1", false, true},
      {"::", false, true},
      {"fe80::1", false, true},
      {"::ffff:203.0.113.81", false, false},  // IPv4-mapped
      {"::ffff:0.0.0.0", false, false},
      {"::203.0.113.81", false, false},       // IPv4-compatible
      {"::0.0.0.2", false, false},
      {"::1:0:0:1", false, true},             // neither: only its last 32 bits look like IPv4
      {"::fffe:203.0.113.81", false, true},
      {"64:ff9b::203.0.113.81", false, true},  // NAT64 sends IPv6 packets
      {"::ffff:0:203.0.113.81", false, true},  // SIIT translated form, also IPv6 on the wire
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    const auto a = boost::asio::ip::make_address(c.Address);
    EXPECT_EQ(IsOfFamily(a, 4), c.Of4);
    EXPECT_EQ(IsOfFamily(a, 6), c.Of6);
    EXPECT_FALSE(IsOfFamily(a, 5));
  }
}

TEST(HostLiteral, BracketsAroundAHostAreDropped) {
  struct Case {
    const char* Host;
    const char* Bare;
    const char* Literal;  // nullptr: a name, or nothing at all
  };
  const Case cases[] = {
      {"[2001:db8::1]", "2001:db8::1", "2001:db8::1"},
      {"[[::1]]", "::1", "::1"},
      {"]::1[", "::1", "::1"},  // every bracket at either end, whichever way round
      {"192.0.2.7", "192.0.2.7", "192.0.2.7"},
      {"[192.0.2.7]", "192.0.2.7", "192.0.2.7"},
      {"[fe80::1%1]", "fe80::1%1", "fe80::1%1"},  // a numeric zone stays with the address
      {"zelvra.test", "zelvra.test", nullptr},
      {"[zelvra.test]", "zelvra.test", nullptr},
      {"[2001:db8::[1]]", "2001:db8::[1", nullptr},  // brackets inside are part of the text
      {"[]", "", nullptr},
      {"", "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Host);
    EXPECT_EQ(StripBrackets(c.Host), c.Bare);
    const auto literal = HostLiteral(c.Host);
    if (c.Literal == nullptr) {
      EXPECT_FALSE(literal);
    } else {
      ASSERT_TRUE(literal);
      EXPECT_EQ(*literal, boost::asio::ip::make_address(c.Literal));
    }
  }
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
