/*
 * Checks the parsers for proxy, hosts file, Wi-Fi, DHCP, system version, interface counter and
 * root certificate listings. The table tests mix captured fixtures with short texts aimed at one
 * rule and run the same comparison on each row, with the row's text or name in the failure
 * message. Small helpers build the expected records, and the proxy one is also printed field by
 * field so that a wrong field can be seen.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "parsing/hosts_file_parser.h"
#include "parsing/mac_listing_parsers.h"
#include "parsing/mac_tool_parsers.h"
#include "parsing/proxy_parsers.h"
#include "support/fixture.h"

namespace {

using namespace Halvorn::Client::Parsing;
using Halvorn::Contracts::InterfaceCounters;
using Halvorn::Contracts::ProxyInfo;
using ZcTest::Fixture;

const std::optional<std::string> kNone;

// User is left unset, so the comparison also expects the parser not to fill it.
ProxyInfo Proxy(std::string system, std::optional<std::string> pac, bool autoDetect) {
  ProxyInfo p;
  p.System = std::move(system);
  p.PacUrl = std::move(pac);
  p.AutoDetect = autoDetect;
  return p;
}

// Marks unset fields as absent, which keeps an unset AutoDetect apart from false.
std::string Show(const ProxyInfo& p) {
  return "System=" + p.System.value_or("<absent>") + " PacUrl=" + p.PacUrl.value_or("<absent>") +
         " User=" + p.User.value_or("<absent>") +
         " AutoDetect=" + (p.AutoDetect ? (*p.AutoDetect ? "true" : "false") : "<absent>");
}

// The port is joined with a colon when there is one, and a SOCKS host gets the socks= prefix. With
// no usable proxy the result is the word direct, and AutoDetect is false rather than absent even
// for empty text.
TEST(ProxyParsers, ScutilTable) {
  struct Row {
    std::string name, text;
    ProxyInfo expected;
  };
  const std::vector<Row> rows{
      {"HttpWithPort", Fixture("macos/scutil_proxy_http_port.txt"), Proxy("proxy.lan:3128", kNone, false)},
      // An enabled HTTPS kind without a host does not count; SOCKS is next.
      {"SocksFallback", Fixture("macos/scutil_proxy_socks_fallback.txt"),
       Proxy("socks=10.0.0.2:1080", "http://wpad.corp.example/proxy.pac", true)},
      {"PacWithoutUrl", Fixture("macos/scutil_proxy_pac_without_url.txt"), Proxy("proxy.lan", kNone, false)},
      {"Nothing", Fixture("macos/scutil_proxy_none.txt"), Proxy("direct", kNone, false)},
      {"Empty", "", Proxy("direct", kNone, false)},
      // HTTPS comes before HTTP; a later line replaces an earlier value.
      {"Order", "HTTPEnable : 1\nHTTPProxy : http.lan\nHTTPSEnable : 1\nHTTPSProxy : old.lan\nHTTPSProxy : tls.lan\n",
       Proxy("tls.lan", kNone, false)},
      // Only exactly "1" enables a kind.
      {"EnableMustBeOne", "HTTPEnable : yes\nHTTPProxy : http.lan\nProxyAutoDiscoveryEnable : 2\n",
       Proxy("direct", kNone, false)},
      {"CrLf", "HTTPEnable : 1\r\nHTTPProxy : proxy.lan\r\nHTTPPort : 8080\r\n", Proxy("proxy.lan:8080", kNone, false)},
  };
  for (const auto& r : rows) {
    const auto got = ProxyParsers::ParseScutil(r.text);
    EXPECT_EQ(got, r.expected) << r.name << ": " << Show(got);
  }
}

TEST(ProxyParsers, WindowsListingTable) {
  struct Row {
    std::string text, expected;
  };
  // The value decides, not the label: a blank Proxy Server(s) line is passed over and the host
  // under Other is taken. The bypass value *.corp.example has neither a colon nor an equals sign,
  // so it does not pass for a host, in line with the IsHostLike checks below.
  const std::vector<Row> rows{
      {Fixture("windows/proxy_winhttp_set.txt"), "proxy.corp.example:8080"},
      {Fixture("windows/proxy_winhttp_direct.txt"), "direct"},
      {"", "direct"},
      {"    Bypass List     :  *.corp.example\n", "direct"},
      {"    PROXY SERVER(S) :  http=p1:80;https=p2:443\n", "http=p1:80;https=p2:443"},
      {"    Proxy Server(s) :  \n    Other :  10.0.0.1:3128\n", "10.0.0.1:3128"},
      {"    Label :  no host here\n", "direct"},
  };
  for (const auto& r : rows) EXPECT_EQ(ProxyParsers::ParseProxyServer(r.text), r.expected) << r.text;
  EXPECT_TRUE(ProxyParsers::IsHostLike("a=b"));
  EXPECT_TRUE(ProxyParsers::IsHostLike("host:1"));
  EXPECT_FALSE(ProxyParsers::IsHostLike("localhost"));
}

TEST(HostsFileParser, Table) {
  struct Row {
    std::string text;
    std::size_t max;
    std::vector<std::string> expected;
  };
  // Builds 150 entries for the cap: with a maximum of 100, the first 100 must come back in file
  // order.
  std::string many;
  std::vector<std::string> first100;
  for (int i = 0; i < 150; ++i) {
    const std::string entry = "10.1.0." + std::to_string(i % 250) + " host" + std::to_string(i) + ".test";
    many += entry + "\n";
    if (i < 100) first100.push_back(entry);
  }
  const std::vector<Row> rows{
      {"127.0.0.1 localhost myapp.test # dev", 100, {"127.0.0.1 myapp.test"}},
      {"::1 localhost", 100, {}},
      {"255.255.255.255 broadcasthost", 100, {}},
      {"10.0.0.5\tnas\tNAS.local", 100, {"10.0.0.5 nas NAS.local"}},
      {"10.0.0.5", 100, {}},
      {"# 10.0.0.9 commented.out", 100, {}},
      {"127.0.0.1 LOCALHOST Ip6-Loopback", 100, {}},
      {Fixture("macos/hosts_custom_entries.txt"),
       100,
       {"127.0.0.1 myapp.test", "10.0.0.5 nas NAS.local", "203.0.113.7 blocked.example"}},
      {many, 100, first100},
      {"10.0.0.1 a\n10.0.0.2 b\n", 0, {}},
  };
  for (const auto& r : rows) EXPECT_EQ(HostsFileParser::ParseCustomEntries(r.text, r.max), r.expected) << r.text;
}

TEST(MacToolParsers, WifiDevicesTable) {
  struct Row {
    std::string text;
    std::set<std::string> expected;
  };
  // The port name is matched without regard to case and may have more text after it, as in wi-fi
  // 2.
  const std::vector<Row> rows{
      {Fixture("macos/networksetup_hardware_ports.txt"), {"en0"}},
      // "AirPort" counts; a Device line after no port line adds nothing.
      {Fixture("macos/networksetup_airport_old.txt"), {"en1"}},
      {"Device: en0\n", {}},
      {"Hardware Port: wi-fi 2\nDevice: en3\n", {"en3"}},
      {"", {}},
  };
  for (const auto& r : rows) EXPECT_EQ(MacToolParsers::ParseWifiDevices(r.text), r.expected) << r.text;
}

TEST(MacToolParsers, DhcpServerTable) {
  struct Row {
    std::string text;
    std::optional<std::string> expected;
  };
  // The first server line wins, the label must match in case, and a blank value counts as no
  // server.
  const std::vector<Row> rows{
      {Fixture("macos/ipconfig_getpacket_en0.txt"), "192.168.1.1"},
      {"server_identifier (ip): 10.0.0.1\nserver_identifier (ip): 10.0.0.2\n", "10.0.0.1"},
      {"server_identifier\n", kNone},
      {"server_identifier (ip): \n", kNone},
      {"Server_identifier (ip): 10.0.0.1\n", kNone},
      {"", kNone},
  };
  for (const auto& r : rows) EXPECT_EQ(MacToolParsers::ParseDhcpServer(r.text), r.expected) << r.text;
}

TEST(MacToolParsers, OsVersionTable) {
  struct Row {
    std::string text;
    std::optional<std::string> expected;
  };
  // ProductVersion is the one required line. A missing ProductName becomes macOS and a missing
  // BuildVersion drops the brackets, but a BuildVersion with no value leaves empty ones.
  const std::vector<Row> rows{
      {Fixture("macos/sw_vers_sonoma.txt"), "macOS 14.5 (23F79)"},
      {Fixture("macos/sw_vers_old_mac_os_x.txt"), "Mac OS X 10.15.7 (19H2026)"},
      {"ProductVersion: 14.5", "macOS 14.5"},
      {"ProductVersion: 14.5\nBuildVersion:\n", "macOS 14.5 ()"},
      {"ProductName: macOS\nBuildVersion: 23F79\n", kNone},
      {"productversion: 14.5\n", kNone},
      {"", kNone},
  };
  for (const auto& r : rows) EXPECT_EQ(MacToolParsers::ParseOsVersion(r.text), r.expected) << r.text;
}

// Arguments follow the column order of the listing, except that the Coll column between errOut and
// dropOut has no field here.
InterfaceCounters Counters(std::optional<std::int64_t> in, std::optional<std::int64_t> errIn,
                           std::optional<std::int64_t> out, std::optional<std::int64_t> errOut,
                           std::optional<std::int64_t> dropOut) {
  InterfaceCounters c;
  c.PacketsIn = in;
  c.ErrorsIn = errIn;
  c.PacketsOut = out;
  c.ErrorsOut = errOut;
  c.DiscardsOut = dropOut;
  return c;
}

TEST(MacListingParsers, CountersTable) {
  struct Row {
    std::string text;
    std::optional<InterfaceCounters> expected;
  };
  // The last six tokens hold the counts, so a missing address does not shift them. In the first
  // row they are 1234567 0 987654 3 0 17: packets in, errors in, packets out, errors out, the
  // unused Coll, drops. At least one packet count must be readable; readable error counts alone
  // give no record, as the row with +5 and 1,000 shows.
  const std::vector<Row> rows{
      {"en0 1500 <Link#12> a4:83:e7:12:34:56 1234567 0 987654 3 0 17", Counters(1234567, 0, 987654, 3, 17)},
      {Fixture("macos/netstat_I_en0_d.txt"), Counters(1234567, 0, 987654, 3, 17)},
      // No hardware address column: still more than 8 tokens.
      {Fixture("macos/netstat_I_utun0_d.txt"), Counters(42, 0, 57, 0, 0)},
      {Fixture("macos/netstat_I_bridge_dashes_d.txt"), std::nullopt},
      // Exactly 8 tokens is too few.
      {"en0 1500 <Link#12> 1234567 0 987654 3 17", std::nullopt},
      // Only one packet column readable still gives a record.
      {"en0 1500 <Link#12> a4:83:e7:12:34:56 - - 987654 3 0 -",
       Counters(std::nullopt, std::nullopt, 987654, 3, std::nullopt)},
      // Signs, group separators and values past 64 bits are no counts.
      {"en0 1500 <Link#12> x +5 0 1,000 0 0 99999999999999999999", std::nullopt},
      {"Name Mtu Network Address Ipkts Ierrs Opkts Oerrs Coll Drop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(MacListingParsers::ParseCounters(r.text), r.expected) << r.text;
}

TEST(MacListingParsers, CountFromEnd) {
  const std::vector<std::string_view> tokens{"a", "12", "-", "7"};
  // Positions are 1-based from the end: 1 is the 7, and 3 is tokens[4 - 3], which is 12. Position
  // 0 and position 5, past the front, give nothing, as does the dash at 2.
  EXPECT_EQ(MacListingParsers::CountFromEnd(1, tokens), 7);
  EXPECT_EQ(MacListingParsers::CountFromEnd(2, tokens), std::nullopt);
  EXPECT_EQ(MacListingParsers::CountFromEnd(3, tokens), 12);
  EXPECT_EQ(MacListingParsers::CountFromEnd(5, tokens), std::nullopt);
  EXPECT_EQ(MacListingParsers::CountFromEnd(0, tokens), std::nullopt);
}

TEST(MacListingParsers, RootHashes) {
  const auto hashes = MacListingParsers::ParseRootHashes(Fixture("macos/security_root_certificates.txt"));
  EXPECT_EQ(hashes.size(), 2u);
  // Looked up in either case.
  EXPECT_TRUE(hashes.contains("8ecde6884f3d87b1125ba31ac3fcb13d7016de7f57cc904fe1cb97c6ae98196e"));
  EXPECT_TRUE(hashes.contains("96BCEC06264976F37460779ACF28C5A7CFE8A3C0AAE11A8FFCEE05C0BDDF08C6"));
  EXPECT_FALSE(hashes.contains("8DA7F965EC5EFC37910F1C6E59FDC1CC6A6EDE16"));  // a SHA-1 line
  EXPECT_TRUE(MacListingParsers::ParseRootHashes("").empty());
  // A lower-case label with a short value and a label with no value both add nothing.
  EXPECT_TRUE(MacListingParsers::ParseRootHashes("sha-256 hash: AB\nSHA-256 hash:\n").empty());
}

}  // namespace
