/*
 * Checks how ChooseLocations picks device description URLs out of those that arrived: the
 * gateway's comes first, hosts outside the local network and host names are dropped, and at most
 * three remain in arrival order.
 */
#include "collectors/upnp_collector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace Halvorn::Client::Collectors {
namespace {

// A text that does not parse is recorded as a failure and skipped, so the helper never
// dereferences an empty result.
std::vector<Util::Url> Urls(std::initializer_list<const char*> texts) {
  std::vector<Util::Url> out;
  for (const char* t : texts) {
    auto url = Util::ParseHttpUrl(t);
    EXPECT_TRUE(url.has_value()) << t;
    if (url) out.push_back(*url);
  }
  return out;
}

std::vector<std::string> Hosts(const std::vector<Util::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) out.push_back(u.Host);
  return out;
}

TEST(UpnpLocations, GatewayFirstLocalOnlyAtMostThree) {
  const std::vector<std::string> gateways{"192.168.1.1"};
  const std::vector<std::string> addresses{"192.168.1.20/24"};
  struct Case {
    const char* name;
    std::vector<Util::Url> arrived;
    std::vector<std::string> hosts;
  } cases[] = {
      {"gateway arrives last, goes first",
       Urls({"http://192.168.1.5:5000/a.xml", "http://192.168.1.1:5000/d.xml"}),
       {"192.168.1.1", "192.168.1.5"}},
      {"four routers, three candidates",
       Urls({"http://192.168.1.11/x", "http://192.168.1.12/x", "http://192.168.1.13/x", "http://192.168.1.1/x"}),
       {"192.168.1.1", "192.168.1.11", "192.168.1.12"}},
      {"foreign host and names dropped",
       Urls({"http://198.51.100.7/x", "http://router.local/x", "http://10.0.0.1/x"}),
       {}},
      {"arrival order kept among equals",
       Urls({"http://192.168.1.9/x", "http://192.168.1.3/x"}),
       {"192.168.1.9", "192.168.1.3"}},
  };
  // With four routers the gateway arrives last and moves to the front, .11 and .12 follow, and .13
  // falls out as the fourth.
  for (const auto& c : cases)
    EXPECT_EQ(Hosts(UpnpCollector::ChooseLocations(c.arrived, gateways, addresses)), c.hosts) << c.name;
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
