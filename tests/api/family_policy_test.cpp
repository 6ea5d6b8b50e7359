/*
 * Checks a policy's preferred family, its filtering of an address list and flags changed after
 * construction, all on plain values without a network.
 */
#include "api/family_policy.h"

#include <gtest/gtest.h>

namespace Halvorn::Client::Api {
namespace {

using boost::asio::ip::make_address;

TEST(FamilyPolicy, FamilyPrefersIpv4) {
  const struct {
    bool V4, V6;
    std::optional<int> Family;
  } cases[] = {{true, true, 4}, {true, false, 4}, {false, true, 6}, {false, false, std::nullopt}};
  for (const auto& c : cases) {
    FamilyPolicy p(c.V4, c.V6);
    EXPECT_EQ(p.Family(), c.Family) << c.V4 << c.V6;
  }
}

TEST(FamilyPolicy, FilterKeepsOrderAndFallsBackToTheWholeList) {
  const std::vector<boost::asio::ip::address> all{make_address("2001:db8::1"), make_address("192.0.2.1"),
                                                  make_address("::ffff:192.0.2.9"), make_address("192.0.2.2")};
  FamilyPolicy onlyV4(true, false);
  // The two IPv4 addresses stay in their original order, with the addresses between them left out.
  EXPECT_EQ(onlyV4.Filter(all), (std::vector{all[1], all[3]}));
  FamilyPolicy onlyV6(false, true);
  // A mapped address is an IPv6 address.
  EXPECT_EQ(onlyV6.Filter(all), (std::vector{all[0], all[2]}));
  FamilyPolicy none(false, false);
  EXPECT_EQ(none.Filter(all), all);
  // The fallback also applies when a family is allowed but the list has no address of it:
  // filtering would leave nothing, so the IPv4 address comes back.
  EXPECT_EQ(onlyV6.Filter({all[1]}), std::vector{all[1]});
}

TEST(FamilyPolicy, FlagsChangeWhileShared) {
  // A policy built without arguments allows both families.
  FamilyPolicy p;
  EXPECT_TRUE(p.Allows(make_address("::1")));
  p.AllowIpv6 = false;
  EXPECT_FALSE(p.Allows(make_address("::1")));
  EXPECT_TRUE(p.Allows(make_address("127.0.0.1")));
}

}  // namespace
}  // namespace Halvorn::Client::Api
