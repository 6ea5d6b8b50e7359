/*
 * Checks that traceroute text turns into hop records, and which tokens count as an address. Single
 * lines run as named parameterised tests; whole captured listings run in one table, where the
 * order and number of hops matter too. Both build the expected hops through one helper and print
 * mismatches through another.
 */
#include "parsing/traceroute_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

namespace TP = Halvorn::Client::Parsing::TracerouteParser;
using Halvorn::Contracts::TracerouteHop;

// Sets RttMs even when the list is empty, so a hop with no times differs from one whose times are
// absent.
TracerouteHop Hop(int ttl, std::optional<std::string> address, std::vector<std::optional<double>> times) {
  TracerouteHop h;
  h.Ttl = ttl;
  h.Address = std::move(address);
  h.RttMs = std::move(times);
  return h;
}

// Prints an absent address as - and a lost reply as *, so a silent hop 5 reads "5 -: * * *".
std::string Show(const std::vector<TracerouteHop>& hops) {
  std::string s;
  for (const auto& h : hops) {
    s += std::to_string(h.Ttl) + " " + h.Address.value_or("-") + ":";
    for (const auto& t : *h.RttMs) s += " " + (t ? std::to_string(*t) : std::string("*"));
    s += "\n";
  }
  return s;
}

struct LineCase {
  std::string name;
  std::string text;
  std::vector<TracerouteHop> hops;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class TracerouteLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(TracerouteLines, Parse) {
  const auto& c = GetParam();
  const auto hops = TP::Parse(c.text);
  EXPECT_EQ(hops, c.hops) << Show(hops);
}

// A bare nullopt, so it converts both to an absent address and to an absent time.
const auto kNone = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Table, TracerouteLines,
    ::testing::Values(
        // 2.345 * 100 is 234.50000000000003, so it rounds up; 1.876 and 1.902 are plain.
        LineCase{
            "ThreeTimes", " 1  192.168.1.1  2.345 ms  1.876 ms  1.902 ms", {Hop(1, "192.168.1.1", {2.35, 1.88, 1.9})}},
        LineCase{"AllSilent", " 5  * * *", {Hop(5, kNone, {kNone, kNone, kNone})}},
        LineCase{
            "SecondRouterIgnored", " 7  10.0.0.1  8.1 ms  10.0.0.2  9.3 ms *", {Hop(7, "10.0.0.1", {8.1, 9.3, kNone})}},
        LineCase{"Heading", "traceroute to 1.1.1.1 (1.1.1.1), 30 hops max, 52 byte packets", {}},
        LineCase{"Ipv6", " 3  2001:db8::1  12.0 ms", {Hop(3, "2001:db8::1", {12.0})}},
        LineCase{"Annotation", " 4  198.51.100.17  9.877 ms !H", {Hop(4, "198.51.100.17", {9.88})}},
        // A number without "ms" and an unreadable time are ignored; CR line ends are blanks.
        LineCase{"OddTokens", " 9\t10.1.1.1  52  abc ms  1e999 ms  4.5 ms\r", {Hop(9, "10.1.1.1", {4.5})}},
        LineCase{"NoAddressNoTimes", "12  router.lan", {Hop(12, kNone, {})}}, LineCase{"SingleToken", " 8", {}},
        LineCase{"NonAsciiHopNumber", "\u0663  10.0.0.1  1.0 ms", {}},
        LineCase{"HugeHopNumber", "99999999999  10.0.0.1  1.0 ms", {}}, LineCase{"Empty", "", {}}),
    [](const auto& info) { return info.param.name; });

TEST(TracerouteParser, WholeListings) {
  struct Row {
    std::string fixture;
    std::vector<TracerouteHop> hops;
  };
  // Silent hops keep their place and number, also at the end of a listing.
  const std::vector<Row> rows{
      {"macos/traceroute_reached.txt",
       {Hop(1, "192.168.1.1", {2.35, 1.88, 1.9}), Hop(2, "100.64.0.1", {8.11, 7.91, 8.0}),
        Hop(3, kNone, {kNone, kNone, kNone}), Hop(4, "198.51.100.17", {9.88, 10.2, 9.65}),
        Hop(5, "10.0.0.1", {11.41, 12.3, kNone}), Hop(6, "1.1.1.1", {12.8, 12.33, 12.45})}},
      {"macos/traceroute6_reached.txt",
       {Hop(1, "2001:db8:1::1", {3.21, 2.9, 2.88}), Hop(2, "2001:db8:ff::5", {12.0, 11.87, kNone}),
        Hop(3, "2606:4700:4700::1111", {14.66, 14.1, 14.5})}},
      {"macos/traceroute_silent_tail.txt",
       {Hop(1, "192.168.1.1", {1.51, 1.21, 1.34}), Hop(2, kNone, {kNone, kNone, kNone}),
        Hop(3, kNone, {kNone, kNone, kNone}), Hop(4, kNone, {kNone, kNone, kNone})}},
  };
  for (const auto& r : rows) {
    const auto hops = TP::Parse(ZcTest::Fixture(r.fixture));
    EXPECT_EQ(hops, r.hops) << r.fixture << "\n" << Show(hops);
  }
}

TEST(TracerouteParser, LooksLikeIpTable) {
  struct Row {
    std::string text;
    bool ip;
  };
  // IPv4 needs four parts up to 255 without a leading zero such as 010. A zone is accepted as a
  // name or a number, but not when empty or with a semicolon in it. Brackets, ports and blanks
  // around the address are refused.
  const std::vector<Row> rows{
      {"10.0.0.1", true},    {"fe80::1", true},         {"2001:db8::1", true}, {"::ffff:192.0.2.1", true},
      {"fe80::1%en0", true}, {"fe80::1%4", true},       {"(10.0.0.1)", false}, {"10.0.1", false},
      {"router.lan", false}, {"1.2.3.4.5", false},      {"[::1]", false},      {"256.1.1.1", false},
      {"fe80::1%", false},   {"fe80::1%en0;rm", false}, {"1.2.3.4:80", false}, {"", false},
      {" 10.0.0.1", false},  {"010.0.0.1", false},      {"::1::2", false},     {"a.b.c.d", false},
  };
  for (const auto& r : rows) EXPECT_EQ(TP::LooksLikeIp(r.text), r.ip) << "'" << r.text << "'";
}

}  // namespace
