// The interface scan, the gateway neighbour lookup and the local settings on Linux, in the
// namespace topology of ifscan_topology.sh (run by CTest under zc-netns-run).
#include <gtest/gtest.h>

#include <net/if.h>

#include <cstdlib>
#include <fstream>

#include "collectors/interfaces_collector.h"
#include "collectors/local_settings.h"
#include "collectors/neighbour_collector.h"
#include "contract/report.h"
#include "platform/linux_sources.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/text.h"

namespace {

namespace C = Halvorn::Client::Collectors;
namespace U = Halvorn::Client::Util;
using Halvorn::Contracts::NetworkInterfaceInfo;

std::vector<std::string> Texts(const Halvorn::Contracts::List<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : Halvorn::Contracts::Present(list)) out.push_back(s);
  return out;
}

std::vector<std::string> Neighbours(const NetworkInterfaceInfo& info) {
  std::vector<std::string> out;
  for (const auto& n : Halvorn::Contracts::Present(info.GatewayNeighbours))
    out.push_back(*n.Address + "=" + n.Mac.value_or("-"));
  return out;
}

std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string Idx(const std::string& name) { return std::to_string(::if_nametoindex(name.c_str())); }

class Topology : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ZC_IFSCAN_TOPOLOGY") == nullptr) GTEST_FAIL() << "needs ifscan_topology.sh (ctest runs it)";
  }
  std::string Idx(const char* name) { return std::to_string(::if_nametoindex(name)); }
};

TEST_F(Topology, ScanAndGatewayNeighbours) {
  auto system = Halvorn::Client::Platform::MakeSystem();
  C::InterfaceScan scan = U::RunSync(C::InterfacesCollector::CollectAsync(system, {}));

  std::vector<std::string> names;
  for (const auto& i : scan.Interfaces) names.push_back(*i.Name);
  // Primary first (veth0 by its IPv4 route, tun0 by its IPv6 route) in the system's
  // order, then veth1; lo and the link-local-only veth2 are not kept.
  const bool tunFirst = ::if_nametoindex("tun0") < ::if_nametoindex("veth0");
  const std::size_t v0 = tunFirst ? 1 : 0, t0 = tunFirst ? 0 : 1;
  ASSERT_EQ(names, (tunFirst ? std::vector<std::string>{"tun0", "veth0", "veth1"}
                             : std::vector<std::string>{"veth0", "tun0", "veth1"}));

  const NetworkInterfaceInfo& veth0 = scan.Interfaces[v0];
  EXPECT_TRUE(veth0.Primary);
  EXPECT_EQ(*veth0.Type, "ethernet");
  EXPECT_EQ(Texts(veth0.Addresses), (std::vector<std::string>{"192.168.50.2/24", "2001:db8:50::2/64"}));
  EXPECT_EQ(Texts(veth0.Gateways), std::vector<std::string>{"192.168.50.1"});
  EXPECT_EQ(Texts(veth0.DnsServers),
            (std::vector<std::string>{"192.168.50.1", "fe80::53%" + Idx("veth0"), "192.168.50.3", "192.168.50.4",
                                      "192.168.50.5", "192.168.50.6"}));
  EXPECT_EQ(veth0.DnsSuffix, "home.test");
  EXPECT_EQ(veth0.SpeedMbps, 10000);
  EXPECT_EQ(veth0.Mtu, 1500);
  if (std::getenv("ZC_IFSCAN_LEASE") != nullptr) {
    EXPECT_EQ(veth0.DhcpEnabled, true);
    EXPECT_EQ(Texts(veth0.DhcpServers), std::vector<std::string>{"192.168.50.1"});
  }
  ASSERT_TRUE(veth0.Counters);
  EXPECT_TRUE(veth0.Counters->PacketsOut);

  const NetworkInterfaceInfo& tun0 = scan.Interfaces[t0];
  EXPECT_TRUE(tun0.Primary);
  EXPECT_EQ(*tun0.Type, "vpn");
  EXPECT_EQ(Texts(tun0.Addresses), std::vector<std::string>{"2001:db8:77::2/64"});
  EXPECT_TRUE(Texts(tun0.Gateways).empty());     // 0.0.0.0 and :: are no gateways
  EXPECT_EQ(Texts(tun0.DnsServers).size(), 6u);  // it carries the preferred IPv6 route

  const NetworkInterfaceInfo& veth1 = scan.Interfaces[2];
  EXPECT_FALSE(veth1.Primary);
  EXPECT_EQ(Texts(veth1.Gateways), (std::vector<std::string>{"10.77.0.1", "fe80::1%" + Idx("veth1")}));
  EXPECT_TRUE(Texts(veth1.DnsServers).empty());
  EXPECT_FALSE(veth1.DhcpEnabled);  // not primary: not looked up

  std::vector<std::string> dns, gateways;
  for (const auto& a : scan.DnsServerAddresses) dns.push_back(a.to_string());
  for (const auto& a : scan.GatewayAddresses) gateways.push_back(a.is_v4() ? a.to_string() : "v6");
  EXPECT_EQ(dns.size(), 4u);
  // The primary interfaces' servers in their order (tun0 and veth0 share the list).
  EXPECT_EQ(dns[0], "192.168.50.1");
  EXPECT_EQ(dns[2], "192.168.50.3");
  EXPECT_EQ(gateways, (std::vector<std::string>{"192.168.50.1", "10.77.0.1", "v6"}));
  ASSERT_EQ(scan.GatewayRefs.size(), 3u);
  EXPECT_EQ(scan.GatewayRefs[0].Name, "veth0");  // tun0 has none
  EXPECT_EQ(scan.GatewayRefs[0].Index, static_cast<std::int32_t>(::if_nametoindex("veth0")));

  // The lookup touches the IPv4 gateways and reads both kernel tables.
  scan = U::RunSync(C::NeighbourCollector::CollectAsync(system, scan, {}));
  EXPECT_EQ(Neighbours(scan.Interfaces[v0]), std::vector<std::string>{"192.168.50.1=02:5A:C0:00:00:01"});
  EXPECT_TRUE(Neighbours(scan.Interfaces[t0]).empty());
  EXPECT_EQ(
      Neighbours(scan.Interfaces[2]),
      (std::vector<std::string>{"10.77.0.1=02:5A:C0:00:00:11", "fe80::1%" + Idx("veth1") + "=02:5A:C0:00:00:11"}));
}

TEST_F(Topology, LocalSettings) {
  auto system = Halvorn::Client::Platform::MakeSystem();
  auto hosts = U::RunSync(C::HostsFileCollector::CollectAsync(system, {}));
  // The harness's own names come first, then the 150 custom ones up to the limit of 100.
  ASSERT_EQ(hosts.size(), 100u);
  std::size_t harness = 0;
  while (harness < hosts.size() && hosts[harness].rfind("10.99.", 0) != 0) ++harness;
  const std::size_t last = 100 - harness;
  EXPECT_EQ(hosts.back(), "10.99." + std::to_string(last / 250) + "." + std::to_string(last % 250) + " custom" +
                              std::to_string(last) + ".test");
  EXPECT_FALSE(U::RunSync(C::WifiCollector::CollectAsync(system, {})));  // no radio here
  auto proxy = U::RunSync(C::ProxyCollector::CollectAsync(system, {}));
  ASSERT_TRUE(proxy);
  // https_proxy=http://user:secret@proxy.home.test:3128/ (set by the test): no credentials.
  const char* configured = std::getenv("https_proxy");
  EXPECT_EQ(*proxy->System, configured ? "proxy.home.test:3128" : "direct");
  EXPECT_FALSE(proxy->PacUrl);
  const std::string os = U::RunSync(C::DeviceCollector::DescribeOsAsync(system, {}));
  EXPECT_NE(os.find('('), std::string::npos) << os;
}

// The scan of an interface whose name is not UTF-8 (ifscan_oddname.sh): its routes and the
// resolver's servers are its own, its record's name is valid UTF-8.
TEST(OddName, KeepsGatewaysAndDnsServers) {
  ASSERT_NE(std::getenv("ZC_IFSCAN_ODDNAME"), nullptr) << "run under ifscan_oddname.sh";
  const std::string odd = "eth\xff" "0";
  auto system = Halvorn::Client::Platform::MakeSystem();
  C::InterfaceScan scan = U::RunSync(C::InterfacesCollector::CollectAsync(system, {}));
  ASSERT_EQ(scan.Interfaces.size(), 1u);  // oddpeer's labelled address is not read as its own
  const NetworkInterfaceInfo& info = scan.Interfaces[0];
  EXPECT_EQ(*info.Name, "eth\xef\xbf\xbd" "0");
  EXPECT_TRUE(U::IsValidUtf8(*info.Name));
  EXPECT_FALSE(info.Description);
  EXPECT_TRUE(info.Primary);
  EXPECT_EQ(*info.Type, "ethernet");
  EXPECT_EQ(Texts(info.Addresses), (std::vector<std::string>{"192.168.60.2/24", "2001:db8:60::2/64"}));
  EXPECT_EQ(Texts(info.Gateways), (std::vector<std::string>{"192.168.60.1", "fe80::1%" + Idx(odd)}));
  EXPECT_EQ(Texts(info.DnsServers), std::vector<std::string>{"192.168.60.1"});
  EXPECT_EQ(info.DnsSuffix, "odd.test");
  EXPECT_EQ(info.SpeedMbps, 10000);
  EXPECT_EQ(info.Mtu, 1500);
  EXPECT_TRUE(info.Counters);
  std::vector<std::string> gateways, dns;
  for (const auto& a : scan.GatewayAddresses) gateways.push_back(a.is_v4() ? a.to_string() : "v6");
  for (const auto& a : scan.DnsServerAddresses) dns.push_back(a.to_string());
  EXPECT_EQ(gateways, (std::vector<std::string>{"192.168.60.1", "v6"}));
  EXPECT_EQ(dns, std::vector<std::string>{"192.168.60.1"});
  ASSERT_EQ(scan.GatewayRefs.size(), 2u);
  EXPECT_EQ(scan.GatewayRefs[0].Name, odd);
  EXPECT_EQ(scan.GatewayRefs[0].Index, static_cast<std::int32_t>(::if_nametoindex(odd.c_str())));
}

// The kernel's link and address dumps list what getifaddrs lists, grouped the same way (an
// address label makes a link of its own), and carry the values of /sys/class/net.
TEST(LinkDump, AgreesWithGetifaddrsAndSysfs) {
  namespace P = Halvorn::Client::Platform;
  const auto dumped = P::ListSystemLinksWithAttributes();
  const auto listed = P::ListSystemLinks();
  ASSERT_EQ(dumped.size(), listed.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    const P::LinkInfo& d = dumped[i];
    const P::LinkInfo& l = listed[i];
    EXPECT_EQ(d.Name, l.Name);
    EXPECT_EQ(d.Flags, l.Flags) << l.Name;
    EXPECT_EQ(d.Index, l.Index) << l.Name;
    EXPECT_EQ(d.Addresses, l.Addresses) << l.Name;
    const std::string sys = "/sys/class/net/" + l.Name + "/";
    if (!d.Attributes) {
      EXPECT_NE(l.Name.find(':'), std::string::npos) << l.Name << ": only a label's link has no entry";
      continue;
    }
    EXPECT_EQ(std::to_string(d.Attributes->Type), ReadLine(sys + "type")) << l.Name;
    EXPECT_EQ(d.Attributes->OperState, ReadLine(sys + "operstate")) << l.Name;
    EXPECT_EQ(std::to_string(d.Attributes->Mtu.value_or(-1)), ReadLine(sys + "mtu")) << l.Name;
  }
}

}  // namespace
