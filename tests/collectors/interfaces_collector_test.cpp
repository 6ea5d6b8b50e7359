#include <gtest/gtest.h>

#include <algorithm>

#include "collectors/interfaces_collector.h"
#include "collectors/fake_platform.h"
#include "contract/report.h"
#include "parsing/mac_network_parsers.h"
#include "platform/mac_interface_source.h"
#include "support/fixture.h"

namespace {

using namespace ZcFake;
using Halvorn::Client::Collectors::InterfaceScan;
using Halvorn::Client::Collectors::InterfacesCollector;
using Halvorn::Contracts::NetworkInterfaceInfo;

std::vector<std::string> Texts(const Halvorn::Contracts::List<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& s : Halvorn::Contracts::Present(list)) out.push_back(s);
  return out;
}

std::vector<std::string> Strings(const std::vector<asio::ip::address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) out.push_back(a.to_string());
  return out;
}

std::shared_ptr<Adapter> Make(std::string name, std::vector<P::UnicastAddress> addresses) {
  auto a = std::make_shared<Adapter>();
  a->AName = std::move(name);
  a->Addresses = std::move(addresses);
  a->Index4 = a->Index6 = 2;
  return a;
}

InterfaceScan Scan(std::shared_ptr<Interfaces> source) {
  auto system = LinuxSystem();
  system->Interfaces = std::move(source);
  return Await(InterfacesCollector::CollectAsync(system, {}));
}

TEST(InterfaceScan, PrimaryFirstWithGatewaysDnsAndReferences) {
  auto src = std::make_shared<Interfaces>();
  auto lan2 = Make("eth1", {Addr("10.0.0.5", 24)});
  lan2->AGateways = {make_address("10.0.0.1")};
  lan2->ADns = {make_address("10.0.0.1")};
  lan2->Dhcp = "10.0.0.1";  // not primary: not asked
  auto lan = Make("eth0", {Addr("192.168.1.20", 24), Addr("fe80::20", 64), Addr("2001:db8:1::20", 64)});
  lan->AGateways = {make_address("192.168.1.1")};
  lan->ADns = {make_address("192.168.1.1"), make_address("10.0.0.1")};
  lan->Suffix = "home.lan";
  lan->Speed = 1000000000;
  lan->Mtu4 = 1500;
  lan->Dhcp = "192.168.1.1";
  lan->Index4 = 3;
  auto tunnel = Make("tnl6", {Addr("2001:db8:77::2", 64)});
  tunnel->AType = "Tunnel";
  tunnel->AGateways = {make_address("2001:db8:77::1"), make_address("::")};
  tunnel->Index6 = 9;
  tunnel->Mtu6 = 1480;
  src->List = {lan2, lan, tunnel};
  src->Local = {make_address("192.168.1.20"), make_address("2001:db8:77::2")};

  const InterfaceScan scan = Scan(src);
  ASSERT_EQ(scan.Interfaces.size(), 3u);
  EXPECT_EQ(*scan.Interfaces[0].Name, "eth0");
  EXPECT_EQ(*scan.Interfaces[1].Name, "tnl6");
  EXPECT_EQ(*scan.Interfaces[2].Name, "eth1");
  ASSERT_NE(scan.Primary(), nullptr);
  EXPECT_EQ(*scan.Primary()->Name, "eth0");

  const NetworkInterfaceInfo& eth0 = scan.Interfaces[0];
  EXPECT_TRUE(eth0.Primary);
  EXPECT_TRUE(eth0.Up);
  EXPECT_EQ(*eth0.Type, "ethernet");
  EXPECT_FALSE(eth0.Description);
  EXPECT_EQ(Texts(eth0.Addresses), (std::vector<std::string>{"192.168.1.20/24", "2001:db8:1::20/64"}));
  EXPECT_EQ(Texts(eth0.Gateways), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(Texts(eth0.DnsServers), (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));
  EXPECT_EQ(eth0.DnsSuffix, "home.lan");
  EXPECT_EQ(eth0.SpeedMbps, 1000);
  EXPECT_EQ(eth0.Mtu, 1500);
  EXPECT_EQ(eth0.DhcpEnabled, true);
  EXPECT_EQ(Texts(eth0.DhcpServers), std::vector<std::string>{"192.168.1.1"});

  const NetworkInterfaceInfo& tnl = scan.Interfaces[1];
  EXPECT_TRUE(tnl.Primary);
  EXPECT_EQ(*tnl.Type, "vpn");
  EXPECT_EQ(Texts(tnl.Gateways), std::vector<std::string>{"2001:db8:77::1"});  // "::" is no gateway
  EXPECT_EQ(tnl.Mtu, 1480);                                                    // from IPv6 when IPv4 gives none

  const NetworkInterfaceInfo& eth1 = scan.Interfaces[2];
  EXPECT_FALSE(eth1.Primary);
  EXPECT_FALSE(eth1.DhcpEnabled);
  EXPECT_TRUE(Texts(eth1.DhcpServers).empty());

  EXPECT_EQ(Strings(scan.GatewayAddresses), (std::vector<std::string>{"192.168.1.1", "2001:db8:77::1", "10.0.0.1"}));
  EXPECT_EQ(Strings(scan.DnsServerAddresses), (std::vector<std::string>{"192.168.1.1", "10.0.0.1"}));

  // References in scan order, each pointing at its own interface's record after the sort.
  ASSERT_EQ(scan.GatewayRefs.size(), 3u);
  EXPECT_EQ(scan.GatewayRefs[0].Name, "eth1");
  EXPECT_EQ(*scan.Interfaces[scan.GatewayRefs[0].InterfaceIndex].Name, "eth1");
  EXPECT_EQ(scan.GatewayRefs[1].Name, "eth0");
  EXPECT_EQ(*scan.Interfaces[scan.GatewayRefs[1].InterfaceIndex].Name, "eth0");
  EXPECT_EQ(scan.GatewayRefs[1].Index, 3);  // the IPv4 index for an IPv4 gateway
  EXPECT_EQ(scan.GatewayRefs[2].Name, "tnl6");
  EXPECT_EQ(*scan.Interfaces[scan.GatewayRefs[2].InterfaceIndex].Name, "tnl6");
  EXPECT_EQ(scan.GatewayRefs[2].Index, 9);  // the IPv6 index for an IPv6 gateway
}

TEST(InterfaceScan, SixDnsServersKeepFourPrimaryFirst) {
  auto src = std::make_shared<Interfaces>();
  auto other = Make("eth1", {Addr("10.0.0.5", 24)});
  other->ADns = {make_address("10.0.0.53")};
  auto lan = Make("eth0", {Addr("192.168.1.20", 24)});
  for (int i = 1; i <= 6; ++i) lan->ADns.push_back(make_address("192.0.2." + std::to_string(i)));
  src->List = {other, lan};
  src->Local = {make_address("192.168.1.20")};
  const InterfaceScan scan = Scan(src);
  EXPECT_EQ(Strings(scan.DnsServerAddresses),
            (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3", "192.0.2.4"}));
  EXPECT_EQ(Texts(scan.Interfaces[0].DnsServers).size(), 6u);
}

TEST(InterfaceScan, DropsWhatTheSelectionLeavesEmptyAndUnspecifiedGateways) {
  auto src = std::make_shared<Interfaces>();
  auto linkLocal = Make("eth2", {Addr("fe80::1234", 64)});
  linkLocal->AGateways = {make_address("fe80::1")};
  linkLocal->ADns = {make_address("fe80::53")};
  auto down = Make("eth3", {Addr("10.9.9.9", 24)});
  down->Up = false;
  auto lo = Make("lo", {Addr("127.0.0.1", 8)});
  lo->AType = "Loopback";
  auto p2p = Make("ppp0", {Addr("100.64.0.7", 32)});
  p2p->AType = "Ppp";
  p2p->AGateways = {make_address("0.0.0.0")};
  src->List = {lo, linkLocal, down, p2p};
  const InterfaceScan scan = Scan(src);
  ASSERT_EQ(scan.Interfaces.size(), 1u);
  EXPECT_EQ(*scan.Interfaces[0].Name, "ppp0");
  EXPECT_TRUE(Texts(scan.Interfaces[0].Gateways).empty());
  EXPECT_TRUE(scan.GatewayAddresses.empty());
  EXPECT_TRUE(scan.GatewayRefs.empty());
  EXPECT_TRUE(scan.DnsServerAddresses.empty());
  EXPECT_EQ(scan.Primary(), nullptr);
}

TEST(InterfaceScan, SharedGatewayAndDnsServer) {
  auto src = std::make_shared<Interfaces>();
  auto a = Make("eth0", {Addr("192.168.1.20", 24)});
  auto b = Make("eth1", {Addr("192.168.1.21", 24)});
  a->AGateways = b->AGateways = {make_address("192.168.1.1")};
  a->ADns = b->ADns = {make_address("192.168.1.1")};
  src->List = {a, b};
  const InterfaceScan scan = Scan(src);
  EXPECT_EQ(scan.GatewayRefs.size(), 2u);
  EXPECT_EQ(scan.GatewayAddresses.size(), 1u);
  EXPECT_EQ(scan.DnsServerAddresses.size(), 1u);
  EXPECT_EQ(Texts(scan.Interfaces[1].DnsServers), std::vector<std::string>{"192.168.1.1"});
}

TEST(InterfaceScan, SpeedTable) {
  struct Row {
    std::int64_t bits;
    std::optional<std::int64_t> mbps;
  };
  for (const Row& r : std::vector<Row>{{999999, 0}, {0, std::nullopt}, {-1, std::nullopt}, {2500000000, 2500}}) {
    auto src = std::make_shared<Interfaces>();
    auto a = Make("eth0", {Addr("192.168.1.20", 24)});
    a->Speed = r.bits;
    src->List = {a};
    EXPECT_EQ(Scan(src).Interfaces.at(0).SpeedMbps, r.mbps) << r.bits;
  }
}

TEST(InterfaceScan, AFailingPropertyReadsAsItsDefault) {
  auto src = std::make_shared<Interfaces>();
  auto noAddresses = Make("eth0", {Addr("192.168.1.20", 24)});
  noAddresses->Failing = {"addresses"};
  auto partial = Make("eth1", {Addr("10.0.0.5", 24)});
  partial->AGateways = {make_address("10.0.0.1")};
  partial->Mtu6 = 1400;
  partial->Failing = {"dns", "suffix", "speed", "mtu4", "index", "type"};
  auto noGateways = Make("eth2", {Addr("10.1.0.5", 24)});
  noGateways->AGateways = {make_address("10.1.0.1")};
  noGateways->Failing = {"gateways"};
  src->List = {noAddresses, partial, noGateways};
  const InterfaceScan scan = Scan(src);
  ASSERT_EQ(scan.Interfaces.size(), 2u);  // no addresses: dropped
  const auto& p = scan.Interfaces[0];
  EXPECT_EQ(*p.Name, "eth1");
  EXPECT_EQ(*p.Type, "other");  // type unknown
  EXPECT_EQ(p.Mtu, 1400);
  EXPECT_FALSE(p.SpeedMbps);
  EXPECT_TRUE(Texts(p.DnsServers).empty());
  ASSERT_EQ(scan.GatewayRefs.size(), 1u);
  EXPECT_FALSE(scan.GatewayRefs[0].Index);
  EXPECT_TRUE(Texts(scan.Interfaces[1].Gateways).empty());
}

// The addresses decide first: what cannot be kept costs no further read, and the type (the
// Wi-Fi probe on Linux), speed and the rest are read only for what passes the filter.
TEST(InterfaceScan, InterfacesThatCannotBeKeptAreNotRead) {
  auto src = std::make_shared<Interfaces>();
  auto kept = Make("eth0", {Addr("192.168.1.20", 24)});
  auto down = Make("eth1", {Addr("10.1.0.2", 24)});
  down->Up = false;
  auto linkLocalOnly = Make("eth2", {Addr("fe80::2", 64)});
  auto loopback = Make("lo", {Addr("127.0.0.1", 8), Addr("::1", 128)});
  loopback->AType = "Loopback";
  src->List = {loopback, kept, down, linkLocalOnly};
  const InterfaceScan scan = Scan(src);
  ASSERT_EQ(scan.Interfaces.size(), 1u);
  EXPECT_EQ(*scan.Interfaces[0].Name, "eth0");
  EXPECT_EQ(loopback->Reads, std::vector<std::string>{"addresses"});
  EXPECT_EQ(linkLocalOnly->Reads, std::vector<std::string>{"addresses"});
  EXPECT_EQ(down->Reads, (std::vector<std::string>{"addresses", "up"}));
  for (const char* property : {"type", "speed", "mtu4", "counters", "gateways", "dns"})
    EXPECT_NE(std::find(kept->Reads.begin(), kept->Reads.end(), property), kept->Reads.end()) << property;
}

// An interface name is the kernel's bytes, not necessarily UTF-8: the record gets valid
// UTF-8, while the routes and the gateway reference keep the name as it is.
TEST(InterfaceScan, NameThatIsNotUtf8IsWrittenValid) {
  auto src = std::make_shared<Interfaces>();
  auto odd = Make("eth\xff" "0", {Addr("192.168.1.20", 24)});
  odd->AGateways = {make_address("192.168.1.1")};
  odd->ADns = {make_address("192.168.1.1")};
  odd->ADescription = "uplink \xc3(";
  src->List = {odd};
  const InterfaceScan scan = Scan(src);
  ASSERT_EQ(scan.Interfaces.size(), 1u);
  EXPECT_EQ(*scan.Interfaces[0].Name, "eth\xef\xbf\xbd" "0");
  EXPECT_EQ(scan.Interfaces[0].Description, "uplink \xef\xbf\xbd(");
  EXPECT_EQ(Texts(scan.Interfaces[0].Gateways), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(Texts(scan.Interfaces[0].DnsServers), std::vector<std::string>{"192.168.1.1"});
  ASSERT_EQ(scan.GatewayRefs.size(), 1u);
  EXPECT_EQ(scan.GatewayRefs[0].Name, "eth\xff" "0");
}

TEST(InterfaceScan, MappedLocalAddressMakesPrimary) {
  auto src = std::make_shared<Interfaces>();
  src->List = {Make("eth0", {Addr("10.0.0.5", 24)}), Make("eth1", {Addr("192.168.1.20", 24)})};
  src->Local = {make_address("::ffff:192.168.1.20")};
  const InterfaceScan scan = Scan(src);
  EXPECT_EQ(*scan.Interfaces[0].Name, "eth1");
  EXPECT_TRUE(scan.Interfaces[0].Primary);
  EXPECT_EQ(InterfacesCollector::Unmap(make_address("::ffff:10.1.2.3")), make_address("10.1.2.3"));
  EXPECT_EQ(InterfacesCollector::Unmap(make_address("2001:db8::1")), make_address("2001:db8::1"));
}

TEST(InterfaceScan, FailedEnumerationOrNoSourceGivesTheEmptyScan) {
  auto src = std::make_shared<Interfaces>();
  src->Fail = true;
  const InterfaceScan scan = Scan(src);
  EXPECT_TRUE(scan.Interfaces.empty());
  EXPECT_TRUE(scan.GatewayRefs.empty());
  EXPECT_TRUE(Await(InterfacesCollector::CollectAsync(LinuxSystem(), {})).Interfaces.empty());
}

TEST(InterfaceScan, CancellationEndsTheScan) {
  auto src = std::make_shared<Interfaces>();
  src->List = {Make("eth0", {Addr("10.0.0.5", 24)})};
  auto system = LinuxSystem();
  system->Interfaces = src;
  U::CancelSource cancel;
  cancel.Cancel();
  EXPECT_THROW(Await(InterfacesCollector::CollectAsync(system, cancel.Token())), U::OperationCancelled);
}

// ---------------------------------------------------------------- macOS

P::LinkInfo Link(std::string name, int type, std::vector<P::UnicastAddress> addresses, int index, std::int64_t baud = 0,
                 unsigned flags = 0x1 | 0x40) {
  P::LinkInfo l;
  l.Name = std::move(name);
  l.LinkType = type;
  l.Addresses = std::move(addresses);
  l.Index = index;
  l.BaudRate = baud;
  l.Mtu = 1500;
  l.Flags = flags;  // IFF_UP | IFF_RUNNING
  return l;
}

TEST(InterfaceScanMac, ToolsAndEnumerationFromCapturedOutput) {
  using ZcTest::Fixture;
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("/usr/sbin/networksetup", {"-listallhardwareports"},
                    Fixture("macos/networksetup_hardware_ports.txt"));
  runner->AddOutput("/usr/sbin/netstat", {"-rn"}, Fixture("macos/netstat_rn.txt"));
  runner->AddOutput("/usr/sbin/scutil", {"--dns"}, Fixture("macos/scutil_dns.txt"));
  runner->AddOutput("/usr/sbin/ipconfig", {"getpacket", "en0"}, Fixture("macos/ipconfig_getpacket_en0.txt"));
  runner->AddOutput("/usr/sbin/netstat", {"-I", "en0", "-d"}, Fixture("macos/netstat_I_en0_d.txt"));
  runner->AddOutput("/usr/sbin/netstat", {"-I", "utun3", "-d"}, Fixture("macos/netstat_I_utun0_d.txt"));
  runner->Add("/usr/sbin/ipconfig", {"getpacket", "utun3"}, std::nullopt);  // no lease
  auto links = [] {
    return std::vector<P::LinkInfo>{
        Link("lo0", 0x18, {Addr("127.0.0.1", 8), Addr("::1", 128)}, 1),
        Link("en0", 0x06,
             {Addr("fe80::1c2b:3d4e:5f60:7182%12", 64), Addr("192.168.1.23", 24), Addr("2001:db8:1::23", 64)}, 12,
             1200000000),
        Link("awdl0", 0x06, {Addr("fe80::aa:bbff:fecc:ddee%13", 64)}, 13),
        Link("utun3", 0x01, {Addr("2001:db8:ff::2", 64)}, 17),
        Link("en5", 0x06, {Addr("10.5.0.2", 24)}, 20, 0, 0x1),  // up, not running
    };
  };
  auto indexOf = [](const std::string& name) -> std::optional<std::int32_t> {
    if (name == "en0") return 12;
    if (name == "utun3") return 17;
    return std::nullopt;
  };
  auto system = MacSystem(runner);
  system->Interfaces = P::MakeMacInterfaceSource(links, indexOf);
  struct Local final : P::InterfaceSource {
    std::shared_ptr<P::InterfaceSource> Inner;
    asio::awaitable<std::vector<std::shared_ptr<const P::NetworkAdapter>>> EnumerateAsync(
        U::CancelToken c) const override {
      co_return co_await Inner->EnumerateAsync(c);
    }
    std::vector<address> LocalSourceAddresses(const std::vector<address>&) const override {
      return {make_address("192.168.1.23"), make_address("2001:db8:ff::2")};
    }
  };
  auto local = std::make_shared<Local>();
  local->Inner = system->Interfaces;
  system->Interfaces = local;

  const InterfaceScan scan = Await(InterfacesCollector::CollectAsync(system, {}));
  ASSERT_EQ(scan.Interfaces.size(), 2u);
  const auto& en0 = scan.Interfaces[0];
  EXPECT_EQ(*en0.Name, "en0");
  EXPECT_EQ(*en0.Type, "wifi");  // from the hardware ports
  EXPECT_FALSE(en0.Description);
  EXPECT_EQ(Texts(en0.Addresses), (std::vector<std::string>{"192.168.1.23/24", "2001:db8:1::23/64"}));
  EXPECT_EQ(Texts(en0.Gateways), (std::vector<std::string>{"192.168.1.1", "fe80::1%12"}));
  EXPECT_EQ(Texts(en0.DnsServers), (std::vector<std::string>{"192.168.1.1", "fe80::1%12"}));
  EXPECT_EQ(en0.DnsSuffix, "home.lan");
  EXPECT_EQ(en0.SpeedMbps, 1200);
  EXPECT_EQ(en0.Mtu, 1500);
  EXPECT_EQ(en0.DhcpEnabled, true);
  EXPECT_EQ(Texts(en0.DhcpServers), std::vector<std::string>{"192.168.1.1"});
  ASSERT_TRUE(en0.Counters);
  EXPECT_EQ(en0.Counters->PacketsIn, 1234567);
  EXPECT_EQ(en0.Counters->DiscardsOut, 17);

  const auto& utun = scan.Interfaces[1];
  EXPECT_EQ(*utun.Name, "utun3");
  EXPECT_EQ(*utun.Type, "vpn");
  EXPECT_TRUE(utun.Primary);
  // "link#17" is no next hop (dropped); "fe80::%utun3" is one.
  EXPECT_EQ(Texts(utun.Gateways), std::vector<std::string>{"fe80::%17"});
  EXPECT_TRUE(Texts(utun.DnsServers).empty());  // only a per-domain resolver
  EXPECT_FALSE(utun.DhcpEnabled);
  ASSERT_TRUE(utun.Counters);
  EXPECT_EQ(utun.Counters->PacketsOut, 57);

  EXPECT_EQ(Strings(scan.DnsServerAddresses).size(), 2u);
  ASSERT_EQ(scan.GatewayRefs.size(), 3u);
  EXPECT_EQ(scan.GatewayRefs[1].Index, 12);
}

TEST(InterfaceScanMac, FailingToolsLeaveTheirPartsEmpty) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();  // every tool missing
  auto links = [] { return std::vector<P::LinkInfo>{Link("en4", 0x06, {Addr("10.0.0.9", 24)}, 4, 100000000)}; };
  auto system = MacSystem(runner);
  system->Interfaces = P::MakeMacInterfaceSource(links, nullptr);
  const InterfaceScan scan = Await(InterfacesCollector::CollectAsync(system, {}));
  ASSERT_EQ(scan.Interfaces.size(), 1u);
  EXPECT_EQ(*scan.Interfaces[0].Type, "ethernet");
  EXPECT_TRUE(Texts(scan.Interfaces[0].Gateways).empty());
  EXPECT_FALSE(scan.Interfaces[0].Counters);
  EXPECT_EQ(scan.Interfaces[0].SpeedMbps, 100);
}

// The tables hold rows for every interface; only enumerated interfaces get them, and a zone
// takes the index the enumeration gives the interface it names.
TEST(InterfaceScanMac, TablesMeetTheEnumeration) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("/usr/sbin/netstat", {"-rn"},
                    "Routing tables\n\nInternet:\nDestination Gateway Flags Netif Expire\n"
                    "default 10.9.0.1 UGScg en9\n"
                    "\nInternet6:\nDestination Gateway Flags Netif Expire\n"
                    "default fe80::1%en0 UGcg en0\n");
  runner->AddOutput("/usr/sbin/scutil", {"--dns"},
                    "DNS configuration (for scoped queries)\n\nresolver #1\n  nameserver[0] : fe80::53%en0\n"
                    "  if_index : 4 (en0)\n\nresolver #2\n  nameserver[0] : 10.9.0.53\n  if_index : 9 (en9)\n");
  auto links = [] {
    auto en0 = Link("en0", 0x06, {Addr("10.0.0.9", 24)}, 0);
    en0.Index.reset();  // no index in the link entry: asked by name
    return std::vector<P::LinkInfo>{en0};
  };
  auto indexOf = [](const std::string& name) -> std::optional<std::int32_t> {
    if (name == "en0") return 4;
    return std::nullopt;
  };
  auto system = MacSystem(runner);
  system->Interfaces = P::MakeMacInterfaceSource(links, indexOf);
  const InterfaceScan scan = Await(InterfacesCollector::CollectAsync(system, {}));
  ASSERT_EQ(scan.Interfaces.size(), 1u);
  EXPECT_EQ(Texts(scan.Interfaces[0].Gateways), std::vector<std::string>{"fe80::1%4"});
  EXPECT_EQ(Texts(scan.Interfaces[0].DnsServers), std::vector<std::string>{"fe80::53%4"});
  EXPECT_EQ(scan.GatewayAddresses.size(), 1u);  // en9's rows stay out of the scan
  EXPECT_EQ(scan.DnsServerAddresses.size(), 1u);

  // A failed enumeration keeps none of the tables' rows.
  system->Interfaces = P::MakeMacInterfaceSource(
      []() -> std::vector<P::LinkInfo> { throw P::InterfaceEnumerationError("no list"); }, indexOf);
  const InterfaceScan none = Await(InterfacesCollector::CollectAsync(system, {}));
  EXPECT_TRUE(none.Interfaces.empty());
  EXPECT_TRUE(none.GatewayRefs.empty());
  EXPECT_TRUE(none.DnsServerAddresses.empty());
}

TEST(MacNetworkParsers, DefaultRoutesOfBothTablesAndOldColumns) {
  namespace M = Halvorn::Client::Parsing::MacNetworkParsers;
  auto routes = M::ParseDefaultRoutes(ZcTest::Fixture("macos/netstat_rn.txt"));
  ASSERT_EQ(routes.size(), 4u);
  EXPECT_EQ(routes[0].Interface, "en0");
  EXPECT_EQ(routes[0].Gateway, make_address("192.168.1.1"));
  EXPECT_EQ(routes[1].Interface, "utun3");
  EXPECT_TRUE(routes[1].Gateway.is_unspecified());
  EXPECT_TRUE(routes[1].Gateway.is_v4());
  EXPECT_EQ(routes[3].Gateway, make_address("fe80::1"));
  EXPECT_EQ(routes[3].Zone, "en0");
  auto old = M::ParseDefaultRoutes(ZcTest::Fixture("macos/netstat_rn_old_columns.txt"));
  ASSERT_EQ(old.size(), 1u);
  EXPECT_EQ(old[0].Interface, "en1");
  EXPECT_EQ(old[0].Gateway, make_address("10.0.1.1"));
  EXPECT_TRUE(M::ParseDefaultRoutes("").empty());
  EXPECT_TRUE(M::ParseDefaultRoutes("default 1.2.3.4 UG en0\n").empty());  // outside a table
}

TEST(MacNetworkParsers, ScutilDnsScopedFirst) {
  namespace M = Halvorn::Client::Parsing::MacNetworkParsers;
  auto r = M::ParseScutilDns(ZcTest::Fixture("macos/scutil_dns.txt"));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Interface, "en0");
  EXPECT_EQ(Strings(r[0].Servers), (std::vector<std::string>{"192.168.1.1", "fe80::1"}));
  EXPECT_EQ(r[0].ServerZones[1], "en0");
  EXPECT_EQ(r[0].SearchDomain, "home.lan");
  // Without a scoped section, the general resolver bound to the interface serves.
  auto general =
      M::ParseScutilDns("DNS configuration\n\nresolver #1\n  nameserver[0] : 10.0.0.1\n  if_index : 4 (en1)\n");
  ASSERT_EQ(general.size(), 1u);
  EXPECT_EQ(general[0].Interface, "en1");
  EXPECT_FALSE(general[0].SearchDomain);
  EXPECT_TRUE(M::ParseScutilDns("not a listing").empty());
}

}  // namespace
