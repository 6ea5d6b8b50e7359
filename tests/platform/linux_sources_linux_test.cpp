/*
 * Checks the Linux sources for interfaces, neighbours, the system's name, packaged root
 * certificates and Wi-Fi, mostly against a small made-up file tree instead of the machine's own
 * files. A test fills a LinuxTree with files in the kernel's and the tools' formats, hands its
 * root to a source, runs the asynchronous read to its end with RunSync and compares the result.
 * For interfaces, the list of links is passed in separately from the tree, so the two can be made
 * to disagree. Text parsers are also called directly with broken input, and a few checks read the
 * real machine.
 */
#include <gtest/gtest.h>

#include <future>

#include <net/if.h>

#include "platform/bounded_file.h"
#include "platform/interface_source.h"
#include "platform/linux_net_text.h"
#include "platform/linux_sources.h"
#include "platform/linux_wifi_text.h"
#include "platform/neighbour_table.h"
#include "platform/os_description.h"
#include "platform/trust_store_source.h"
#include "platform/wifi_source.h"
#include "platform/linux_tree.h"
#include "collectors/fake_icmp_echo.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "support/fixture.h"
#include "util/async.h"
#include "util/fake_process_runner.h"
#include "util/text.h"

namespace {

namespace P = Halvorn::Client::Platform;
namespace U = Halvorn::Client::Util;
using asio::ip::make_address;
using ZcTest::LinuxTree;

// Malformed text makes make_address throw, so a mistyped address fails the test at once.
P::UnicastAddress Addr(const std::string& text, int prefix) { return {make_address(text), prefix}; }

// Leaves Attributes unset, which makes the adapter take its properties from the tree's files; the
// link dump test fills them in itself.
P::LinkInfo Link(std::string name, unsigned flags, std::vector<P::UnicastAddress> addresses) {
  P::LinkInfo l;
  l.Name = std::move(name);
  l.Flags = flags;
  l.Addresses = std::move(addresses);
  return l;
}

// An interface whose state file says "unknown" counts as up only when both flags are set.
constexpr unsigned UpRunning = IFF_UP | IFF_RUNNING;

// A client with a LAN, a Wi-Fi device, two tunnels and the systemd stub resolver.
void ClientTree(const LinuxTree& t) {
  // After the name come the hardware type, the state, the index and the MTU. The type decides the
  // type name expected later: 772 gives Loopback, 1 Ethernet, 65534 and 776 Tunnel.
  t.Interface("lo", 772, "unknown", 1, 65536);
  t.Interface("eth0", 1, "up", 2, 1500);
  t.Write("/sys/class/net/eth0/speed", "1000\n");
  t.Write("/sys/class/net/eth0/ifalias", "\n");
  // The six values all differ, so a counter read from the wrong file shows up in the comparison.
  for (auto [file, value] : std::vector<std::pair<std::string, std::string>>{{"rx_packets", "1234"},
                                                                             {"tx_packets", "567"},
                                                                             {"rx_errors", "1"},
                                                                             {"tx_errors", "2"},
                                                                             {"rx_dropped", "3"},
                                                                             {"tx_dropped", "4"}})
    t.Write("/sys/class/net/eth0/statistics/" + file, value + "\n");
  t.Interface("wlan0", 1, "dormant", 3, 1500);
  // This folder alone sets wlan0 apart: its hardware type is 1, the same as eth0's, yet it must be
  // reported as Wireless80211.
  t.Dir("/sys/class/net/wlan0/wireless");
  // The tree describes tun0 and tun1 alike; only their flags in ClientLinks make the first up and
  // the second not.
  t.Interface("tun0", 65534, "unknown", 4, 1420);
  t.Interface("tun1", 65534, "unknown", 5, 1420);
  t.Interface("sit1", 776, "unknown", 6, 1480);
  t.Write("/sys/class/net/sit1/ifalias", "IPv6 uplink\n");
  t.Interface("eth9", 1, "down", 7, 1500);
  // The tunnels tun0 and tun1 are left out on purpose: without these files an adapter has no IPv6
  // index.
  for (const char* name : {"eth0", "wlan0", "sit1", "lo"}) {
    t.Write(std::string("/proc/sys/net/ipv6/conf/") + name + "/mtu", "1280\n");
    t.Write(std::string("/proc/sys/net/ipv6/conf/") + name + "/disable_ipv6", "0\n");
  }
  // Replaces the 1280 that the loop has just written for sit1, so this must stay after the loop.
  t.Write("/proc/sys/net/ipv6/conf/sit1/mtu", "1472\n");
  t.Write("/proc/net/route",
          "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
          "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
          "tun0\t00000000\t00000000\t0001\t0\t0\t500\t00000000\t0\t0\t0\n"
          "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
          "eth9\t00000000\t0109A8C0\t0203\t0\t0\t10\t00000000\t0\t0\t0\n");  // a reject route
  // The columns used are destination, prefix length, next hop, metric, flags and device, all in
  // hexadecimal. The default route of sit1 has metric 400 and that of eth0 800, so sit1 is
  // preferred for IPv6. The first row has prefix length 40, which is 64, and is therefore no
  // default route; the last one carries the reject bit 0200.
  t.Write("/proc/net/ipv6_route",
          "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
          "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth0\n"
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "00000000000000000000000000000000 00000400 00000001 00000000 00000001     sit1\n"
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "fe800000000000000000000000000001 00000800 00000001 00000000 00000003     eth0\n"
          "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
          "00000000000000000000000000000000 ffffffff 00000001 00000000 00200200       lo\n");
  // Names the local stub as its only server, which makes the source turn to systemd's own list
  // below. Its search domain stub.lan must therefore not show up in the result.
  t.Write("/etc/resolv.conf", "# stub\nnameserver 127.0.0.53\noptions edns0 trust-ad\nsearch stub.lan\n");
  // Of the seven nameserver lines "bogus" is skipped and the text after the semicolon is ignored,
  // which leaves six servers. The list is not cut at the three that the C library would use. The
  // zone "eth0" is a name here and becomes index 2 in the result.
  t.Write(
      "/run/systemd/resolve/resolv.conf",
      "nameserver 192.0.2.1\nnameserver fe80::53%eth0\nnameserver 192.0.2.3\nnameserver 192.0.2.4\n"
      "nameserver bogus\nnameserver 192.0.2.5 ; trailing\nnameserver 192.0.2.6\nsearch corp.example other.example\n");
  // The lease file is named after the interface's index, so "2" belongs to eth0.
  t.Write("/run/systemd/netif/leases/2", "# This is private data.\nADDRESS=192.168.1.20\nSERVER_ADDRESS=192.168.1.1\n");
}

// The order matters, as the enumeration has to keep it. The flags disagree with the tree nowhere
// by accident: wlan0 and tun1 are up but not running, and eth9 is neither.
std::vector<P::LinkInfo> ClientLinks() {
  return {
      Link("lo", UpRunning, {Addr("127.0.0.1", 8), Addr("::1", 128)}),
      Link("eth0", UpRunning, {Addr("192.168.1.20", 24), Addr("fe80::20", 64), Addr("2001:db8::20", 64)}),
      Link("wlan0", IFF_UP, {}),
      Link("tun0", UpRunning, {Addr("10.8.0.2", 32)}),
      Link("tun1", IFF_UP, {Addr("10.9.0.2", 32)}),
      Link("sit1", UpRunning, {Addr("2001:db8:77::2", 64)}),
      Link("eth9", 0, {Addr("192.168.9.2", 24)}),
  };
}

// The callback holds its own copy of the links, so it does not depend on this function's
// parameter.
std::vector<std::shared_ptr<const P::NetworkAdapter>> Enumerate(const LinuxTree& tree, std::vector<P::LinkInfo> links) {
  auto source = P::MakeLinuxInterfaceSource(tree.Root(), [links] { return links; });
  return U::RunSync(source->EnumerateAsync({}));
}

// The reference points into an object owned by the list, so the list must outlive it. A missing
// name throws, which ends the test with the name in the message.
const P::NetworkAdapter& Named(const std::vector<std::shared_ptr<const P::NetworkAdapter>>& list,
                               const std::string& n) {
  for (const auto& a : list)
    if (a->Name() == n) return *a;
  throw std::runtime_error("no adapter " + n);
}

// Each address as text; a link-local IPv6 one with "%" and its scope id as a number.
std::vector<std::string> Texts(const std::vector<asio::ip::address>& list) {
  std::vector<std::string> out;
  for (const auto& a : list) {
    // For a link-local address asio may print the name that the real machine gives to this index.
    // Rebuilding the address from its bytes drops the scope, and the number is then added by hand:
    // fe80::1 with scope 2 becomes "fe80::1%2" on any machine.
    if (a.is_v6() && a.to_v6().is_link_local())
      out.push_back(asio::ip::make_address_v6(a.to_v6().to_bytes()).to_string() + "%" +
                    std::to_string(a.to_v6().scope_id()));
    else
      out.push_back(a.to_string());
  }
  return out;
}

TEST(LinuxInterfaces, PropertiesFromTheTree) {
  LinuxTree tree;
  ClientTree(tree);
  auto list = Enumerate(tree, ClientLinks());
  // All seven links are listed, including those that are down.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0]->Name(), "lo");  // the platform's order

  const auto& lo = Named(list, "lo");
  EXPECT_EQ(lo.TypeName(), "Loopback");

  const auto& eth0 = Named(list, "eth0");
  EXPECT_EQ(eth0.TypeName(), "Ethernet");
  EXPECT_TRUE(eth0.IsUp());
  EXPECT_EQ(eth0.Description(), "eth0");  // an empty alias is no description
  // The speed file counts in megabits: 1000 becomes 1000000000 bits per second.
  EXPECT_EQ(eth0.SpeedBitsPerSecond(), 1000000000);
  EXPECT_EQ(eth0.Mtu(P::AddressFamily::V4), 1500);
  // IPv6 has its own MTU file, so the two families can differ on one interface.
  EXPECT_EQ(eth0.Mtu(P::AddressFamily::V6), 1280);
  EXPECT_EQ(eth0.Index(P::AddressFamily::V4), 2);
  EXPECT_EQ(eth0.Index(P::AddressFamily::V6), 2);
  // Its IPv4 route and its link-local IPv6 route, which keeps the interface as its scope.
  EXPECT_EQ(Texts(eth0.Gateways()), (std::vector<std::string>{"192.168.1.1", "fe80::1%2"}));
  // The stub resolver is replaced by systemd's upstream list; the preferred IPv4 route
  // leaves by eth0, so the servers are eth0's.
  EXPECT_EQ(Texts(eth0.DnsServers()),
            (std::vector<std::string>{"192.0.2.1", "fe80::53%2", "192.0.2.3", "192.0.2.4", "192.0.2.5", "192.0.2.6"}));
  // The first entry of the search line "corp.example other.example" in systemd's file.
  EXPECT_EQ(eth0.DnsSuffix(), "corp.example");
  EXPECT_EQ(eth0.DhcpServer(), "192.168.1.1");
  auto counters = eth0.Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->PacketsIn, 1234);
  EXPECT_EQ(counters->PacketsOut, 567);
  EXPECT_EQ(counters->ErrorsIn, 1);
  EXPECT_EQ(counters->ErrorsOut, 2);
  EXPECT_EQ(counters->DiscardsIn, 3);
  EXPECT_EQ(counters->DiscardsOut, 4);
  // The tree holds no uptime, and the value stays empty instead of becoming 0.
  EXPECT_FALSE(counters->UptimeSeconds);

  const auto& wlan = Named(list, "wlan0");
  EXPECT_EQ(wlan.TypeName(), "Wireless80211");
  EXPECT_FALSE(wlan.IsUp());
  EXPECT_THROW(wlan.SpeedBitsPerSecond(), std::exception);  // no speed file: the scan's guard reads 0
  // Only eth0 was given statistics files; without them there are no counters at all, not a set of
  // zeros.
  EXPECT_FALSE(wlan.Counters());

  const auto& tun0 = Named(list, "tun0");
  EXPECT_EQ(tun0.TypeName(), "Tunnel");
  EXPECT_TRUE(tun0.IsUp());                                                // "unknown", but UP and RUNNING
  EXPECT_EQ(Texts(tun0.Gateways()), std::vector<std::string>{"0.0.0.0"});  // a route without next hop
  // It has a default route too, but with metric 500 it loses to eth0, and only the preferred
  // route's interface is given the servers.
  EXPECT_TRUE(tun0.DnsServers().empty());
  EXPECT_FALSE(tun0.Index(P::AddressFamily::V6));  // no IPv6 on it
  EXPECT_FALSE(Named(list, "tun1").IsUp());        // "unknown" and not running

  const auto& sit = Named(list, "sit1");
  EXPECT_EQ(sit.TypeName(), "Tunnel");
  EXPECT_TRUE(sit.IsUp());
  EXPECT_EQ(sit.Description(), "IPv6 uplink");
  EXPECT_EQ(Texts(sit.Gateways()), std::vector<std::string>{"::"});
  EXPECT_EQ(sit.Mtu(P::AddressFamily::V6), 1472);
  // The preferred IPv6 route leaves by sit1: the resolver's servers are its too.
  EXPECT_EQ(sit.DnsServers().size(), 6u);
  // The only lease in the tree is for index 2, and sit1 has index 6.
  EXPECT_FALSE(sit.DhcpServer());

  const auto& eth9 = Named(list, "eth9");
  EXPECT_FALSE(eth9.IsUp());
  EXPECT_TRUE(eth9.Gateways().empty());  // its only default route rejects
}

TEST(LinuxInterfaces, MissingFilesAndPlainResolvConf) {
  LinuxTree tree;
  tree.Interface("eth0", 1, "up", 2, 1500);
  // The stub's address appears next to an ordinary server, so the switch to systemd's list must
  // not happen.
  tree.Write("/etc/resolv.conf",
             "domain home.lan\nnameserver 192.168.1.1\nsearch a.lan b.lan\nnameserver 127.0.0.53\n");
  tree.Write("/proc/net/route",
             "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n"
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  // The link "ghost" has no files in the tree, as if it had vanished between the listing and the
  // reading.
  auto list = Enumerate(tree, {Link("eth0", UpRunning, {Addr("192.168.1.20", 24)}), Link("ghost", UpRunning, {})});
  const auto& eth0 = Named(list, "eth0");
  // Not only the stub: the file is used as it stands.
  EXPECT_EQ(Texts(eth0.DnsServers()), (std::vector<std::string>{"192.168.1.1", "127.0.0.53"}));
  // The search line comes after the domain line and replaces it, and its first entry is taken.
  EXPECT_EQ(eth0.DnsSuffix(), "a.lan");
  EXPECT_FALSE(eth0.DhcpServer());
  EXPECT_FALSE(eth0.Counters());
  // No IPv6 settings were written for eth0 in this tree, so it has an IPv4 side only.
  EXPECT_FALSE(eth0.Index(P::AddressFamily::V6));
  const auto& ghost = Named(list, "ghost");  // listed by getifaddrs, gone from /sys
  // A vanished interface stays in the list, and its properties throw when asked for instead of
  // returning made-up values.
  EXPECT_THROW(ghost.TypeName(), std::exception);
  EXPECT_THROW(ghost.IsUp(), std::exception);
  EXPECT_THROW(ghost.Mtu(P::AddressFamily::V4), std::exception);

  // Without any file at all the enumeration still lists the interfaces.
  LinuxTree empty;
  EXPECT_EQ(Enumerate(empty, {Link("eth0", UpRunning, {})}).size(), 1u);
  // A failed interface list is the enumeration's own error.
  auto failing = P::MakeLinuxInterfaceSource(
      empty.Root(), []() -> std::vector<P::LinkInfo> { throw P::InterfaceEnumerationError("none"); });
  EXPECT_THROW(U::RunSync(failing->EnumerateAsync({})), P::InterfaceEnumerationError);
}

// Linux allows any bytes but '/', NUL and blanks in an interface name: the routing tables
// and the resolver's interfaces are matched by the name's own bytes.
TEST(LinuxInterfaces, NameThatIsNotUtf8KeepsItsRoutesAndServers) {
  LinuxTree tree;
  // The literal is split because a hexadecimal escape takes every hexadecimal digit that follows:
  // written in one piece, "\xff0" would be a single, too large character. The byte ff never occurs
  // in valid UTF-8.
  const std::string odd = "eth\xff" "0";
  tree.Interface(odd, 1, "up", 2, 1500);
  tree.Write("/proc/sys/net/ipv6/conf/" + odd + "/disable_ipv6", "0\n");
  tree.Write("/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n" + odd +
                 "\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n");
  tree.Write("/proc/net/ipv6_route",
             "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
             "fe800000000000000000000000000001 00000400 00000001 00000000 00000003     " +
                 odd + "\n");
  tree.Write("/etc/resolv.conf", "nameserver 192.168.1.1\nsearch home.lan\n");
  P::LinkInfo link = Link(odd, UpRunning, {Addr("192.168.1.20", 24)});
  // The same index as in the tree, and the scope expected on the gateway below.
  link.Index = 2;
  auto list = Enumerate(tree, {link});
  const auto& adapter = Named(list, odd);
  // The name keeps its raw bytes, since the tables are matched by it; a description, in contrast,
  // is turned into valid UTF-8.
  EXPECT_EQ(adapter.Name(), odd);
  EXPECT_EQ(Texts(adapter.Gateways()), (std::vector<std::string>{"192.168.1.1", "fe80::1%2"}));
  EXPECT_EQ(Texts(adapter.DnsServers()), std::vector<std::string>{"192.168.1.1"});
  EXPECT_EQ(adapter.DnsSuffix(), "home.lan");
}

// A link listed with the kernel's link dump reads nothing of sysfs for what the dump carries;
// the Wi-Fi probe still looks at its folder.
TEST(LinuxInterfaces, PropertiesFromTheLinkDump) {
  LinuxTree tree;
  // The only entry in this tree. Any other property still read from a file would find nothing
  // there, so the values below must come from the dump.
  tree.Dir("/sys/class/net/wlan0/wireless");
  // Sets neither an alias nor counters, so an adapter built from it is described by its name and
  // has no counters unless the test adds them.
  auto dumped = [](std::string name, std::int64_t type, std::string state, unsigned flags) {
    P::LinkInfo l = Link(std::move(name), flags, {});
    P::LinkAttributes a;
    a.Type = type;
    a.OperState = std::move(state);
    a.Mtu = 1500;
    l.Attributes = a;
    return l;
  };
  P::LinkInfo eth0 = dumped("eth0", 1, "up", UpRunning);
  eth0.Attributes->Alias = "  Uplink \xff \n";
  // In order: packets in and out, errors in and out, discards in and out. The last value, 2^63, is
  // one more than a signed 64-bit number can hold, and it must empty only its own field.
  eth0.Attributes->Counters = P::LinkAttributes::Statistics{1234, 567, 1, 2, 3, 1ull << 63};
  P::LinkInfo tun0 = dumped("tun0", 65534, "unknown", UpRunning);
  // A dumped MTU of 0 is treated as no MTU, so the adapter returns an empty value for it.
  tun0.Attributes->Mtu = 0;
  P::LinkInfo tun1 = dumped("tun1", 65534, "unknown", IFF_UP);
  auto list = Enumerate(tree, {eth0, dumped("wlan0", 1, "dormant", IFF_UP), tun0, tun1});

  const auto& e = Named(list, "eth0");
  EXPECT_EQ(e.TypeName(), "Ethernet");
  EXPECT_TRUE(e.IsUp());
  EXPECT_EQ(e.Description(), "Uplink \xef\xbf\xbd");  // trimmed as the file's value, made valid
  EXPECT_EQ(e.Mtu(P::AddressFamily::V4), 1500);
  auto counters = e.Counters();
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->PacketsIn, 1234);
  EXPECT_EQ(counters->PacketsOut, 567);
  EXPECT_EQ(counters->DiscardsIn, 3);
  EXPECT_FALSE(counters->DiscardsOut);  // beyond a signed 64-bit count, as the file's reading
  const auto& w = Named(list, "wlan0");
  EXPECT_EQ(w.TypeName(), "Wireless80211");
  EXPECT_FALSE(w.IsUp());
  EXPECT_EQ(w.Description(), "wlan0");
  EXPECT_FALSE(w.Counters());
  EXPECT_THROW(w.SpeedBitsPerSecond(), std::exception);  // not up: no speed, as sysfs refuses it
  const auto& t = Named(list, "tun0");
  EXPECT_TRUE(t.IsUp());  // "unknown", but UP and RUNNING
  EXPECT_EQ(t.TypeName(), "Tunnel");
  EXPECT_FALSE(t.Mtu(P::AddressFamily::V4));
  EXPECT_FALSE(Named(list, "tun1").IsUp());
}

TEST(LinuxInterfaces, LeaseFilesOfTheCommonClients) {
  LinuxTree tree;
  // No lease files named by index exist here, so each server has to be found in another client's
  // file.
  for (auto [name, index] :
       std::vector<std::pair<std::string, int>>{{"eth1", 3}, {"eth2", 4}, {"eth3", 5}, {"eth4", 6}})
    tree.Interface(name, 1, "up", index, 1500);
  // NetworkManager's internal client.
  tree.Write("/var/lib/NetworkManager/internal-5f3a-eth1.lease", "ADDRESS=10.1.0.9\nSERVER_ADDRESS=10.1.0.1\n");
  // The name eth10 begins with eth1. A search that compared only the beginning could give eth1 the
  // server 10.10.0.1.
  tree.Write("/var/lib/NetworkManager/internal-5f3a-eth10.lease", "SERVER_ADDRESS=10.10.0.1\n");
  // dhclient: the last lease of the interface wins; another interface's lease is skipped.
  tree.Write("/var/lib/dhcp/dhclient.leases",
             "lease {\n  interface \"eth2\";\n  option dhcp-server-identifier 10.2.0.1;\n}\n"
             "lease {\n  interface \"eth9\";\n  option dhcp-server-identifier 10.9.0.1;\n}\n"
             "lease {\n  interface \"eth2\";\n  fixed-address 10.2.0.9;\n  option dhcp-server-identifier 10.2.0.254;\n"
             "  renew 4 2026/12/24 10:00:00;\n}\n");
  // dhcpcd: the server's message, option 54.
  std::string message(236, '\0');
  message += std::string("\x63\x82\x53\x63", 4);
  message += std::string("\x35\x01\x05", 3);              // message type
  // The explicit length is needed because the address contains a zero byte, where a plain literal
  // would end: 0a 04 00 01 is 10.4.0.1.
  message += std::string("\x36\x04\x0a\x04\x00\x01", 6);  // server identifier 10.4.0.1
  message += '\xff';
  tree.Write("/var/lib/dhcpcd/eth4.lease", message);
  auto list = Enumerate(tree, {Link("eth1", UpRunning, {}), Link("eth2", UpRunning, {}), Link("eth3", UpRunning, {}),
                               Link("eth4", UpRunning, {})});
  EXPECT_EQ(Named(list, "eth1").DhcpServer(), "10.1.0.1");
  EXPECT_EQ(Named(list, "eth2").DhcpServer(), "10.2.0.254");
  EXPECT_FALSE(Named(list, "eth3").DhcpServer());
  EXPECT_EQ(Named(list, "eth4").DhcpServer(), "10.4.0.1");

  // A lease that is huge, binary or not UTF-8 gives nothing, never a crash.
  EXPECT_FALSE(P::LinuxText::ParseDhclientLeases(std::string(100000, '{'), "eth0"));
  EXPECT_FALSE(P::LinuxText::ParseKeyValueLease("SERVER_ADDRESS=\xff\xfe\n"));
  // With 239 bytes the message is one byte too short for the fixed part and the marker, which take
  // 240.
  EXPECT_FALSE(P::LinuxText::ParseDhcpMessageServer(std::string(239, '\x36')));
  // The option claims 9 bytes but only one follows, so the parser has to check the length against
  // what is left.
  EXPECT_FALSE(P::LinuxText::ParseDhcpMessageServer(std::string(236, '\0') + "\x63\x82\x53\x63\x36\x09\x01"));
}

TEST(LinuxText, RoutesResolverAndArp) {
  EXPECT_TRUE(P::LinuxText::ParseIpv4Routes("").empty());
  // A destination that is not hexadecimal makes the row useless; it is skipped without an error.
  EXPECT_TRUE(P::LinuxText::ParseIpv4Routes("eth0 zz 00 0003 0 0 0 00000000\n").empty());
  // Linux allows neither a slash nor the name ".." for an interface, so both zones are invalid.
  auto config = P::LinuxText::ParseResolvConf(
      "nameserver fe80::1%bad/zone\nnameserver fe80::2%..\nnameserver 10.0.0.1%eth0\nnameserver ::1\n");
  ASSERT_EQ(config.Servers.size(), 1u);  // a bad zone, a zone on IPv4: skipped
  EXPECT_EQ(config.Servers[0].Address, make_address("::1"));
  // A file without any server must not count as "only the stub", although no other server is named
  // in it.
  EXPECT_FALSE(P::LinuxText::NamesOnlyStubResolver(P::LinuxText::ParseResolvConf("")));

  // The flag 0x2 marks a completed entry. The second row has 0x0 and no usable hardware address,
  // so it is dropped, while 0x6 contains the 0x2 bit and is kept. Hardware addresses come out in
  // capitals.
  auto arp = P::LinuxText::ParseArp(
      "IP address       HW type     Flags       HW address            Mask     Device\n"
      "192.168.1.1      0x1         0x2         02:42:ac:11:00:01     *        eth0\n"
      "192.168.1.7      0x1         0x0         00:00:00:00:00:00     *        eth0\n"
      "192.168.1.8      0x1         0x6         02:42:ac:11:00:08     *        eth1\n");
  ASSERT_EQ(arp.size(), 2u);
  EXPECT_EQ(arp[0].Address, make_address("192.168.1.1"));
  EXPECT_EQ(arp[0].Interface, "eth0");
  EXPECT_EQ(arp[0].Mac, "02:42:AC:11:00:01");
  EXPECT_EQ(arp[1].Interface, "eth1");
}

TEST(LinuxNeighbours, ArpFileOfTheTree) {
  LinuxTree tree;
  tree.Write("/proc/net/arp",
             "IP address       HW type     Flags       HW address            Mask     Device\n"
             "10.0.0.1         0x1         0x2         52:54:00:12:34:56     *        veth0\n");
  auto table = P::MakeLinuxNeighbourTable(tree.Root());
  auto entries = U::RunSync(table->ReadAsync({}));
  ASSERT_EQ(entries.size(), 1u);  // a tree has no kernel IPv6 table
  EXPECT_EQ(entries[0].Mac, "52:54:00:12:34:56");
}

// The touch waits for the gateway's entry on the platform's clock, polling the table: with no
// entry coming, it gives up when virtual time reaches its half second, not before.
TEST(LinuxNeighbours, TouchWaitsOnThePlatformClock) {
  LinuxTree tree;
  // Only the heading, so the gateway's entry never appears and the touch has to run into its time
  // limit.
  tree.Write("/proc/net/arp", "IP address       HW type     Flags       HW address            Mask     Device\n");
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  // Answers each echo at once with an empty result, so no real packet is sent.
  auto silent = std::make_shared<ZcTest::FakeIcmpEcho>([](const P::EchoRequest&, int) { return P::EchoResult{}; });
  auto table = P::MakeLinuxNeighbourTable(tree.Root(), silent, clock);
  // RunSync blocks until the touch ends, while this thread has to move the clock, so the touch
  // gets a thread of its own. Since done is declared after the table and the clock, its destructor
  // waits for that thread before they are destroyed.
  auto done = std::async(std::launch::async,
                         [&] { U::RunSync(table->TouchAsync(asio::ip::make_address_v4("10.0.0.1"), {})); });
  const auto ready = [&] { return done.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  while (!ready()) {
    // The clock is moved only once the touch is waiting on a timer or has finished. Moved earlier,
    // virtual time would run ahead with nobody waiting, and the half second would be used up too
    // soon.
    ASSERT_TRUE(ZcTest::Eventually([&] { return clock->PendingTimers() > 0 || ready(); }));
    if (ready()) break;
    // Steps of 20 ms reach 500 ms after 25 rounds, so a touch still running at that point is too
    // late.
    EXPECT_LT(clock->Elapsed(), std::chrono::milliseconds(500));
    clock->Advance(std::chrono::milliseconds(20));
  }
  // Rethrows an exception from the other thread, which would otherwise go unnoticed.
  done.get();
  EXPECT_GE(clock->Elapsed(), std::chrono::milliseconds(500));
}

// ---------------------------------------------------------------- os-release

TEST(LinuxOsDescription, OsReleaseTable) {
  struct Row {
    std::string name, text;
    std::optional<std::string> expected;
  };
  std::string huge = "PRETTY_NAME=\"Huge Linux\"\n";
  while (huge.size() < (1u << 20)) huge += "COMMENT=" + std::string(100, 'x') + "\n";
  // The loop above has made the text larger than 1 MiB. The first name must be the result and this
  // one, far behind it, must not.
  huge += "PRETTY_NAME=\"Late\"\n";
  // Quotes and backslashes are resolved as a shell would do it. Control characters are dropped but
  // the printable rest of an escape sequence stays, so "Evil\x1b[2J\rOS" becomes "Evil[2JOS". An
  // invalid byte is dropped as well, not replaced. An empty name counts as none. The explicit
  // length in the binary row keeps its zero bytes in the text.
  const std::vector<Row> rows{
      {"Debian", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"SingleQuotes", "PRETTY_NAME='Arch Linux'\n", "Arch Linux"},
      {"Unquoted", "PRETTY_NAME=Alpine\\ Linux\n", "Alpine Linux"},
      {"Escapes", "PRETTY_NAME=\"The \\\"Best\\\" \\$OS\"\n", "The \"Best\" $OS"},
      {"ControlsDropped", "PRETTY_NAME=\"Evil\x1b[2J\rOS\x07\"\n", "Evil[2JOS"},
      {"NotUtf8", "PRETTY_NAME=\"Caf\xe9 OS\"\n", "Caf OS"},
      {"Utf8Kept", "PRETTY_NAME=\"Ubuntu \xc3\xa9\"\n", "Ubuntu \xc3\xa9"},
      {"Missing", "NAME=Foo\n", std::nullopt},
      {"Empty", "PRETTY_NAME=\"\"\n", std::nullopt},
      {"Binary", std::string("\x00\x01\x02PRETTY_NAME\x00=\xff\n", 17), std::nullopt},
      {"Huge", huge, "Huge Linux"},
  };
  for (const auto& r : rows) {
    // A new tree for each row, so no file is left over from the one before.
    LinuxTree tree;
    tree.Write("/etc/os-release", r.text);
    auto d = P::MakeLinuxOsDescription(tree.Root());
    EXPECT_EQ(d->ProductName(), r.expected) << r.name;
    if (auto got = d->ProductName()) {
      EXPECT_TRUE(U::IsValidUtf8(*got)) << r.name;
    }
  }
  // /usr/lib/os-release when /etc has none; a long name is cut.
  LinuxTree fallback;
  fallback.Write("/usr/lib/os-release", "PRETTY_NAME=\"" + std::string(5000, 'L') + "\"\n");
  auto name = P::MakeLinuxOsDescription(fallback.Root())->ProductName();
  ASSERT_TRUE(name);
  // The name has 5000 characters in the file and at most 200 bytes in the result.
  EXPECT_LE(name->size(), 200u);
  LinuxTree none;
  EXPECT_FALSE(P::MakeLinuxOsDescription(none.Root())->ProductName());
  EXPECT_EQ(P::ArchitectureOfMachine("x86_64"), "X64");
  EXPECT_EQ(P::ArchitectureOfMachine("aarch64"), "Arm64");
  EXPECT_EQ(P::ArchitectureOfMachine("armv7l"), "Arm");
  EXPECT_EQ(P::ArchitectureOfMachine("i686"), "X86");
  // Without a root the description reads the machine itself, so only the presence of some text can
  // be expected.
  EXPECT_FALSE(P::MakeLinuxOsDescription()->PlatformText().empty());
}

// ---------------------------------------------------------------- trust store

TEST(LinuxTrustStore, PackagedMozillaRoots) {
  LinuxTree tree;
  const std::string packaged = ZcTest::Fixture("linux/test_root_packaged.crt");
  tree.Write("/usr/share/ca-certificates/mozilla/Test_Packaged_Root.crt", packaged);
  // A file that cannot be decoded adds nothing to the set and does not stop the load.
  tree.Write("/usr/share/ca-certificates/mozilla/Broken.crt", "-----BEGIN CERTIFICATE-----\nnot base64\n");
  tree.Write("/usr/share/ca-certificates/mozilla/README", packaged);  // not a .crt
  // The locally added root lives elsewhere and must not count as packaged.
  tree.Write("/usr/local/share/ca-certificates/local.crt", ZcTest::Fixture("linux/test_root_local.crt"));
  auto set = U::RunSync(P::MakeMozillaTrustStoreSource(tree.Root())->LoadAsync({}));
  ASSERT_EQ(set.size(), 1u);
  // The set holds SHA-256 fingerprints as capital hexadecimal digits without separators.
  EXPECT_EQ(*set.begin(), "3F231F28E9A55922A9B063E1DBAFF89116201AB3E5FC0DCA21B924DFEECCBDAF");
  // The local root can be read and has a fingerprint of its own, so it is missing from the set
  // above because of its folder and not because of its content.
  EXPECT_EQ(P::PemCertificateSha256(ZcTest::Fixture("linux/test_root_local.crt")),
            "8EF2B1E1C3FFC177B76F30882A66240F61E99A0F3A7FC8A0DFD1780723E58C87");
  LinuxTree empty;
  // A machine without the folder gives an empty set and no exception.
  EXPECT_TRUE(U::RunSync(P::MakeMozillaTrustStoreSource(empty.Root())->LoadAsync({})).empty());
}

TEST(LinuxTrustStore, TheMachinesOwnRoots) {
  // This machine packages the Mozilla roots: the set is the folder's size.
  // The setup installs them (ca-certificates); without them every verdict would be absent.
  auto set = U::RunSync(P::MakeMozillaTrustStoreSource()->LoadAsync({}));
  EXPECT_GT(set.size(), 50u) << "no packaged roots in /usr/share/ca-certificates/mozilla";
}

// ---------------------------------------------------------------- Wi-Fi

const char* kIwConnected =
    "Connected to 3c:37:86:aa:bb:cc (on wlan0)\n"
    "\tSSID: Home Network\n"
    "\tfreq: 5180.0\n"
    "\tRX: 123456 bytes (789 packets)\n"
    "\tTX: 45678 bytes (321 packets)\n"
    "\tsignal: -58 dBm\n"
    "\trx bitrate: 866.7 MBit/s VHT-MCS 9 80MHz short GI VHT-NSS 2\n"
    "\ttx bitrate: 650.0 MBit/s VHT-MCS 7 80MHz short GI VHT-NSS 2\n"
    "\n"
    "\tbss flags:\tshort-slot-time\n"
    "\tdtim period:\t1\n"
    "\tbeacon int:\t100\n";

// The level column holds the signal in dBm, -56 for wlan0. The row of wlan1, with link quality 0
// and level -256, is that of a radio without a connection.
const char* kProcWireless =
    "Inter-| sta-|   Quality        |   Discarded packets               | Missed | WE\n"
    " face | tus | link level noise |  nwid  crypt   frag  retry   misc | beacon | 22\n"
    " wlan0: 0000   54.  -56.  -256        0      0      0      0     12        0\n"
    " wlan1: 0000    0.  -256.  -256       0      0      0      0      0        0\n";

TEST(LinuxWifi, IwWhenInstalledElseProcWireless) {
  LinuxTree tree;
  tree.Interface("eth0", 1, "up", 2, 1500);
  tree.Interface("wlan0", 1, "up", 3, 1500);
  // Only wlan0 has this folder, so it is the interface that iw is asked about, not eth0.
  tree.Dir("/sys/class/net/wlan0/wireless");
  tree.Write("/proc/net/wireless", kProcWireless);

  auto iw = std::make_shared<U::Testing::FakeProcessRunner>();
  // The fake runner answers just this command line, so a changed path or argument would leave the
  // source without iw's output.
  iw->AddOutput("/usr/sbin/iw", {"dev", "wlan0", "link"}, kIwConnected);
  auto got = U::RunSync(P::MakeLinuxWifiSource(iw, tree.Root())->ReadAsync({}));
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Connected);
  // The channel follows from the frequency: (5180 - 5000) / 5 = 36.
  EXPECT_EQ(got->Channel, 36);
  EXPECT_EQ(got->Band, "5 GHz");
  EXPECT_EQ(got->RssiDbm, -58);
  // The percentage is twice the distance from -100 dBm: 2 * (100 - 58) = 84. The -56 dBm further
  // down gives 88 by the same rule.
  EXPECT_EQ(got->SignalPercent, 84);
  EXPECT_EQ(got->ReceiveRateMbps, 866.7);
  EXPECT_EQ(got->TransmitRateMbps, 650.0);
  // The standard is derived from the VHT marks in the bitrate lines.
  EXPECT_EQ(got->RadioType, "802.11ac");
  EXPECT_FALSE(got->Authentication);

  auto notConnected = std::make_shared<U::Testing::FakeProcessRunner>();
  notConnected->AddOutput("/usr/sbin/iw", {"dev", "wlan0", "link"}, "Not connected.\n");
  // The tree's wireless table still shows a signal for wlan0, yet iw's answer "Not connected." is
  // final. The table is read only when iw cannot be started.
  EXPECT_FALSE(U::RunSync(P::MakeLinuxWifiSource(notConnected, tree.Root())->ReadAsync({})));

  auto noIw = std::make_shared<U::Testing::FakeProcessRunner>();  // iw cannot be started
  auto fromProc = U::RunSync(P::MakeLinuxWifiSource(noIw, tree.Root())->ReadAsync({}));
  ASSERT_TRUE(fromProc);
  EXPECT_TRUE(fromProc->Connected);
  EXPECT_EQ(fromProc->RssiDbm, -56);
  EXPECT_EQ(fromProc->SignalPercent, 88);
  EXPECT_EQ(noIw->Calls().size(), 2u);  // /usr/sbin/iw, then /sbin/iw

  // An unassociated radio and a machine without one.
  EXPECT_FALSE(P::LinuxWifiText::ParseProcWireless(kProcWireless, "wlan1"));
  LinuxTree wired;
  wired.Interface("eth0", 1, "up", 2, 1500);
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  EXPECT_FALSE(U::RunSync(P::MakeLinuxWifiSource(runner, wired.Root())->ReadAsync({})));
  // Without a wireless interface no process is started, not even to ask.
  EXPECT_TRUE(runner->Calls().empty());
}

TEST(LinuxWifi, IwTable) {
  namespace W = P::LinuxWifiText;
  auto he = W::ParseIwLink(
      "Connected to 00:11:22:33:44:55 (on wlp2s0)\n\tfreq: 2437\n\tsignal: -40 dBm\n"
      "\ttx bitrate: 286.7 MBit/s 40MHz HE-MCS 11 HE-NSS 2 HE-GI 0 HE-DCM 0\n");
  ASSERT_TRUE(he);
  // In the 2.4 GHz band the count starts at 2407: (2437 - 2407) / 5 = 6.
  EXPECT_EQ(he->Channel, 6);
  EXPECT_EQ(he->Band, "2.4 GHz");
  // Twice the distance from -100 dBm would be 120 here, so the value is limited to 100.
  EXPECT_EQ(he->SignalPercent, 100);
  EXPECT_EQ(he->RadioType, "802.11ax");
  // The text has only a transmit line. The missing receive rate stays empty, while the radio type
  // is still found from the HE marks.
  EXPECT_FALSE(he->ReceiveRateMbps);
  auto sixGhz = W::ParseIwLink("Connected to 00:11:22:33:44:55 (on wlan0)\n\tfreq: 6115\n");
  ASSERT_TRUE(sixGhz);
  // The 6 GHz band starts at 5950: (6115 - 5950) / 5 = 33.
  EXPECT_EQ(sixGhz->Channel, 33);
  EXPECT_EQ(sixGhz->Band, "6 GHz");
  // Without a bitrate line there is nothing to tell the standard from, so it is left empty and not
  // guessed from the band.
  EXPECT_FALSE(sixGhz->RadioType);
  EXPECT_FALSE(W::ParseIwLink(""));
  // Other lines do not count without the "Connected to" line in front of them.
  EXPECT_FALSE(W::ParseIwLink("freq: 2412\n"));
  // Channel 14 is an exception to the steps of 5 MHz: the formula for the band would give a
  // fraction, (2484 - 2407) / 5 = 15.4.
  EXPECT_EQ(W::ChannelOfFrequency(2484), 14);
  EXPECT_EQ(W::ChannelOfFrequency(5825), 165);
  EXPECT_FALSE(W::ChannelOfFrequency(1234));
}

// ---------------------------------------------------------------- bounded reads

TEST(BoundedFile, RefusesSpecialFilesAndStopsAtTheBound) {
  LinuxTree tree;
  // One line of 5000 characters, its line break and "rest" with another make 5006 bytes.
  tree.Write("/etc/big", std::string(5000, 'a') + "\nrest\n");
  auto text = P::ReadBoundedFile(tree.Root() / "etc/big", 100);
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->Truncated);
  EXPECT_EQ(text->Bytes.size(), 100u);
  EXPECT_EQ(P::CompleteLinesUtf8(*text), "");  // no complete line within the bound
  auto whole = P::ReadBoundedFile(tree.Root() / "etc/big", 1u << 20);
  ASSERT_TRUE(whole);
  // The flag tells a cut file from a complete one, which the number of bytes alone does not show.
  EXPECT_FALSE(whole->Truncated);
  EXPECT_EQ(whole->Bytes.size(), 5006u);
  std::string fifo = (tree.Root() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(P::ReadBoundedFile(fifo, 100));  // would block: refused at once
  EXPECT_FALSE(P::ReadBoundedFile(tree.Root() / "etc", 100));
  EXPECT_FALSE(P::ReadBoundedFile(tree.Root() / "missing", 100));
  EXPECT_TRUE(P::ReadBoundedFile("/proc/self/status", 1u << 16));  // size 0 in stat, text inside
}

}  // namespace
