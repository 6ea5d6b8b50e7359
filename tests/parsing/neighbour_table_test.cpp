/*
 * Checks the way from the neighbour listings of macOS and Windows tools to the MAC address of a
 * gateway. One parser per tool turns a listing into NeighbourEntry values with an address, an
 * interface and a MAC in upper-case colon form. FindGatewayMac then chooses a MAC from such a list
 * by address and, when known, by interface. An entry without a usable MAC stays in the list with
 * an empty field, because its presence can decide that choice. The address helpers are tested
 * apart, since matching depends on zones being removed.
 */
#include "parsing/neighbour_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace Halvorn::Client::Parsing;
namespace NP = NeighbourParsers;
namespace ip = boost::asio::ip;

const std::optional<std::string> kNone;

// The interface is free text: a name such as "en0" in the macOS cases, a decimal index such as
// "11" in the Windows ones.
NeighbourEntry E(const std::string& address, std::optional<std::string> iface, std::optional<std::string> mac) {
  return NeighbourEntry{ip::make_address(address), std::move(iface), std::move(mac)};
}

// Works for IPv6 text only, since make_address_v6 throws on an IPv4 address. The result is widened
// to ip::address, the type the functions under test take.
ip::address Scoped(const std::string& address, unsigned long scope) {
  auto v6 = ip::make_address_v6(address);
  v6.scope_id(scope);
  return ip::address(v6);
}

TEST(NeighbourParsers, NormalizeMacTable) {
  struct Row {
    std::string text;
    std::optional<std::string> mac;
  };
  // A group holds one or two hex digits and is padded to two, so 2:3:4 becomes 02:03:04. Three
  // digits are refused even when the value would fit, as in 002. There must be exactly six groups,
  // parted by colons or dashes in any mix. All zeros and all ones name no single device and give
  // no MAC.
  const std::vector<Row> rows{
      {"a4:83:e7:2:3:4", "A4:83:E7:02:03:04"},
      {"A4-83-E7-02-03-04", "A4:83:E7:02:03:04"},
      {"  a4:83:e7:12:34:56\t", "A4:83:E7:12:34:56"},
      {"0:50:56:c0:0:8", "00:50:56:C0:00:08"},
      {"a4:83:e7-02-03:04", "A4:83:E7:02:03:04"},
      {"a4:83:e7:02:03", kNone},
      {"a4:83:e7:02:03:04:05", kNone},
      {"a4:83:e7:002:03:04", kNone},
      {"a4::e7:02:03:04", kNone},
      {"a4:83:e7:02:03:", kNone},
      {"a4:83:e7:0g:03:04", kNone},
      {"00:00:00:00:00:00", kNone},
      {"ff:ff:ff:ff:ff:FF", kNone},
      {"(incomplete)", kNone},
      {"", kNone},
      {"   ", kNone},
      {"a4.83.e7.02.03.04", kNone},
  };
  for (const auto& r : rows) EXPECT_EQ(NP::NormalizeMac(r.text), r.mac) << "'" << r.text << "'";
}

struct ListingCase {
  std::string name;
  // A plain function pointer lets one test body serve the four parsers, so each of them must keep
  // this signature.
  std::vector<NeighbourEntry> (*parse)(std::string_view);
  std::string fixture;
  std::vector<NeighbourEntry> expected;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const ListingCase& c, std::ostream* os) { *os << c.name; }

class NeighbourListing : public ::testing::TestWithParam<ListingCase> {};

// The whole list is compared, so a lost, extra or reordered entry fails the case as surely as a
// wrong field.
TEST_P(NeighbourListing, Entries) {
  const auto& c = GetParam();
  EXPECT_EQ(c.parse(ZcTest::Fixture(c.fixture)), c.expected);
}

// Rows with kNone still have to appear, for example 192.168.1.255. In the Ndp case fe80::1 occurs
// on both en0 and lo0, so an address alone does not identify an entry. Multicast MACs such as
// 01:00:5E:00:00:FB are kept; only the all-ones and all-zero forms count as no MAC.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, NeighbourListing,
    ::testing::Values(
        ListingCase{
            "MacArp",
            &NP::ParseMacArp,
            "macos/arp_an_with_incomplete.txt",
            {E("192.168.1.1", "en0", "A4:83:E7:02:03:04"), E("192.168.1.23", "en0", "3C:22:FB:9A:10:E4"),
             E("192.168.1.42", "en0", kNone), E("192.168.1.255", "en0", kNone), E("169.254.169.254", "en0", kNone),
             E("10.8.0.1", "bridge100", "00:50:56:C0:00:08"), E("224.0.0.251", "en0", "01:00:5E:00:00:FB")}},
        ListingCase{
            "Ndp",
            &NP::ParseNdp,
            "macos/ndp_an_gateway.txt",
            {E("fe80::1", "en0", "A4:83:E7:12:34:56"), E("fe80::1c2b:3d4e:5f60:7182", "en0", kNone),
             E("fe80::8a1:22ff:fe33:4455", "en0", "08:A1:22:33:44:55"), E("2001:db8:1::1", "en0", "A4:83:E7:12:34:56"),
             E("2001:db8:1::23", "en0", "3C:22:FB:9A:10:E4"), E("fe80::1", "lo0", kNone)}},
        ListingCase{"WindowsArp",
                    &NP::ParseWindowsArp,
                    "windows/neighbours_arp_a.txt",
                    {E("192.168.1.1", "11", "A4:83:E7:12:34:56"), E("192.168.1.44", "11", kNone),
                     E("192.168.1.255", "11", kNone), E("224.0.0.22", "11", "01:00:5E:00:00:16"),
                     E("10.20.0.1", "26", "00:1B:21:3A:4F:9C")}},
        ListingCase{"Netsh",
                    &NP::ParseNetsh,
                    "windows/neighbours_netsh_ipv6.txt",
                    {E("ff02::c", "1", kNone), E("fe80::1", "12", "A4:83:E7:12:34:56"),
                     E("fe80::5d2a:9f10:3c44:e871", "12", kNone), E("ff02::1", "12", "33:33:00:00:00:01")}}),
    [](const auto& info) { return info.param.name; });

// In the Windows text below, 0x1ffffffff needs 33 bits, so the index must become unknown and not
// wrap to some other interface. The entry under that header is still kept.
TEST(NeighbourParsers, SingleLines) {
  EXPECT_EQ(NP::ParseMacArp("? (192.168.1.1) at a4:83:e7:12:34:56 on en0 ifscope [ethernet]"),
            (std::vector{E("192.168.1.1", "en0", "A4:83:E7:12:34:56")}));
  // The zone is cut from the address and the interface is kept in its own field.
  EXPECT_EQ(NP::ParseNdp("fe80::1%en0  a4:83:e7:12:34:56  en0  23h59m58s S R"),
            (std::vector{E("fe80::1", "en0", "A4:83:E7:12:34:56")}));
  // The column header has no address in its first column, so it yields no entry.
  EXPECT_TRUE(NP::ParseNdp("Neighbor Linklayer Address Netif Expire St Flgs Prbs").empty());
  // A partial address in parentheses is no entry.
  EXPECT_TRUE(NP::ParseMacArp("? (192.168.1) at a4:83:e7:12:34:56 on en0").empty());
  EXPECT_TRUE(NP::ParseMacArp("").empty());
  // Before the first header the Windows interface is unknown; a too-large index too.
  EXPECT_EQ(NP::ParseWindowsArp("  10.0.0.1  00-11-22-33-44-55  dynamic\n"
                                "Interface: 10.0.0.9 --- 0x1ffffffff\n"
                                "  10.0.0.2  00-11-22-33-44-66  dynamic\n"),
            (std::vector{E("10.0.0.1", kNone, "00:11:22:33:44:55"), E("10.0.0.2", kNone, "00:11:22:33:44:66")}));
  // The Windows arp form needs a "." in the address: IPv6 lines are not its business.
  EXPECT_TRUE(NP::ParseWindowsArp("Interface: 10.0.0.9 --- 0x2\n  fe80::1  00-11-22-33-44-55 dynamic\n").empty());
}

TEST(NeighbourParsers, TryParseIpAndNormalizeAddress) {
  // The zone is dropped as text, so the name after the percent sign need not exist on the machine
  // running the test.
  EXPECT_EQ(NP::TryParseIp("fe80::1%en0"), ip::make_address("fe80::1"));
  EXPECT_EQ(NP::TryParseIp("192.168.1.1"), ip::make_address("192.168.1.1"));
  EXPECT_FALSE(NP::TryParseIp("Neighbor"));
  // With the zone cut off nothing is left to parse, which must give no value and not an
  // unspecified address.
  EXPECT_FALSE(NP::TryParseIp("%en0"));
  // Brackets are not stripped here; a caller has to take the address out of them first.
  EXPECT_FALSE(NP::TryParseIp("(192.168.1.1)"));
  // Asio compares the scope id too, so fe80::1 with scope 4 is not equal to plain fe80::1. Without
  // this step a scoped gateway address would never match a listing entry.
  EXPECT_EQ(NP::NormalizeAddress(Scoped("fe80::1", 4)), ip::make_address("fe80::1"));
  EXPECT_EQ(NP::NormalizeAddress(ip::make_address("10.0.0.1")), ip::make_address("10.0.0.1"));
}

struct GatewayCase {
  std::string name;
  std::vector<NeighbourEntry> entries;
  ip::address gateway;
  // Empty when the caller does not know the interface; then the entries for the address must agree
  // on one MAC.
  std::optional<std::string> interfaceName;
  std::optional<std::string> mac;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const GatewayCase& c, std::ostream* os) { *os << c.name; }

class GatewayMac : public ::testing::TestWithParam<GatewayCase> {};

TEST_P(GatewayMac, Choice) {
  const auto& c = GetParam();
  EXPECT_EQ(NP::FindGatewayMac(c.entries, c.gateway, c.interfaceName), c.mac);
}

// Both are already in normalised form, because the choice is expected to hand back the entry's MAC
// unchanged.
const std::string X = "A4:83:E7:12:34:56";
const std::string Y = "3C:22:FB:9A:10:E4";

INSTANTIATE_TEST_SUITE_P(
    Table, GatewayMac,
    ::testing::Values(GatewayCase{"ScopeIgnored", {E("fe80::1", "en0", X)}, Scoped("fe80::1", 4), "en0", X},
                      GatewayCase{"AskedInterfaceWins",
                                  {E("192.168.1.1", "en0", X), E("192.168.1.1", "en1", Y)},
                                  ip::make_address("192.168.1.1"),
                                  "en1",
                                  Y},
                      GatewayCase{"ConflictWithoutInterface",
                                  {E("192.168.1.1", "en0", X), E("192.168.1.1", "en1", Y)},
                                  ip::make_address("192.168.1.1"),
                                  kNone,
                                  kNone},
                      GatewayCase{"AgreeingEntries",
                                  {E("192.168.1.1", "en0", X), E("192.168.1.1", "en1", X)},
                                  ip::make_address("192.168.1.1"),
                                  kNone,
                                  X},
                      // The entry on the asked interface decides, even without a MAC.
                      GatewayCase{"AskedInterfaceIncomplete",
                                  {E("192.168.1.1", "en0", kNone), E("192.168.1.1", "en1", X)},
                                  ip::make_address("192.168.1.1"),
                                  "en0",
                                  kNone},
                      GatewayCase{"InterfaceNameIsCaseSensitive",
                                  {E("192.168.1.1", "en0", kNone), E("192.168.1.1", "en1", X)},
                                  ip::make_address("192.168.1.1"),
                                  "EN0",
                                  X},
                      GatewayCase{"OtherAddressesIgnored",
                                  {E("192.168.1.2", "en0", Y), E("192.168.1.1", "en0", kNone)},
                                  ip::make_address("192.168.1.1"),
                                  kNone,
                                  kNone},
                      GatewayCase{"NoEntries", {}, ip::make_address("192.168.1.1"), "en0", kNone}),
    [](const auto& info) { return info.param.name; });

TEST(NeighbourParsers, TextForm) {
  EXPECT_EQ(E("192.168.1.1", "en0", X).ToString(),
            "NeighbourEntry { Address = 192.168.1.1, Interface = en0, Mac = A4:83:E7:12:34:56 }");
  // Absent fields keep their labels, so the text has the same shape for every entry.
  EXPECT_EQ(E("fe80::1", kNone, kNone).ToString(), "NeighbourEntry { Address = fe80::1, Interface = , Mac =  }");
}

}  // namespace
