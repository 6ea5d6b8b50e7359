/*
 * Checks how a machine's own addresses are narrowed to the few worth showing, and how a candidate
 * reads as text. Lists of candidates go through Select and come back as address/prefix strings,
 * while IsBetter is tested directly as the pairwise rule for two candidates. In the tables, IPv6
 * addresses that share their first 64 bits compete for one place, and IPv4 addresses stand on
 * their own. The two small builders keep each row on one line and leave origin and lifetime absent
 * unless given.
 */
#include "parsing/address_selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace Halvorn::Client::Parsing;
namespace ip = boost::asio::ip;

// make_address throws on malformed text, so a typo in a row cannot turn into an empty address.
// Absent origin and lifetime mean "unknown", which is not the same as a lifetime of 0.
AddressCandidate C(const std::string& address, int prefix, std::optional<std::string> origin = std::nullopt,
                   std::optional<std::int64_t> lifetime = std::nullopt) {
  return AddressCandidate{ip::make_address(address), prefix, std::move(origin), lifetime};
}

// Sets the zone by number, so the rows do not depend on the interface names of the machine that
// runs them.
AddressCandidate Scoped(const std::string& address, unsigned long scope, int prefix) {
  auto v6 = ip::make_address_v6(address);
  v6.scope_id(scope);
  return AddressCandidate{ip::address(v6), prefix, std::nullopt, std::nullopt};
}

struct SelectCase {
  std::string name;
  std::vector<AddressCandidate> candidates;
  // Compared as a whole vector, so order and count matter as well as the text.
  std::vector<std::string> expected;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const SelectCase& c, std::ostream* os) { *os << c.name; }

class AddressSelect : public ::testing::TestWithParam<SelectCase> {};

TEST_P(AddressSelect, KeepsTheRightAddresses) {
  EXPECT_EQ(AddressSelector::Select(GetParam().candidates), GetParam().expected);
}

// Traced for NoOriginNoLifetime: in 2001:db8:1::/64 the /128 loses to ::2, and ::3 only ties with
// ::2, so ::2 stays. In 2001:db8:2::/64 neither 0 nor 128 is 64, so the first stays and its prefix
// 0 is written as /128.
INSTANTIATE_TEST_SUITE_P(
    Table, AddressSelect,
    ::testing::Values(
        // Temporary first, then the long-lived stable one, then a deprecated stable one.
        SelectCase{"StableLongLifetimeWins",
                   {C("192.168.1.23", 24), C("2001:db8:1:0:8c1f:2a3b:4c5d:6e7f", 64, "Random", 86400),
                    C("2001:db8:1::23", 64, "Other", 2592000), C("2001:db8:1::99", 64, "Other", 1000)},
                   {"192.168.1.23/24", "2001:db8:1::23/64"}},
        SelectCase{"PrefixRuleBeforeOriginRule",
                   {C("2001:db8:1::23", 128, "Other", 2592000), C("2001:db8:1::abcd", 64, "Random", 86400)},
                   {"2001:db8:1::abcd/64"}},
        SelectCase{"EqualLifetimeKeepsFirst",
                   {C("2001:db8:1::1", 64, "Other", 3600), C("2001:db8:1::2", 64, "Other", 3600)},
                   {"2001:db8:1::1/64"}},
        // As the macOS scan builds them: no origin, no lifetime.
        SelectCase{"NoOriginNoLifetime",
                   {C("2001:db8:1::1", 128), C("2001:db8:1::2", 64), C("2001:db8:1::3", 64), C("2001:db8:2::1", 0),
                    C("2001:db8:2::2", 128)},
                   {"2001:db8:1::2/64", "2001:db8:2::1/128"}},
        SelectCase{"LoopbackAndLinkLocalLeftOut",
                   {Scoped("fe80::1", 4, 64), C("127.0.0.1", 8), C("::1", 128), C("::ffff:127.0.0.1", 128),
                    C("febf::1", 64), C("169.254.10.20", 16)},
                   {"169.254.10.20/16"}},
        SelectCase{
            "UnknownPrefixIsFullLength", {C("2001:db8::5", 0), C("10.1.2.3", -1)}, {"2001:db8::5/128", "10.1.2.3/32"}},
        // The replacement takes the later position.
        SelectCase{"ReplacementKeepsItsOwnPosition",
                   {C("2001:db8:1::aaaa", 64, "Random", 500), C("10.0.0.5", 24), C("2001:db8:1::5", 64, "Other", 100)},
                   {"10.0.0.5/24", "2001:db8:1::5/64"}},
        SelectCase{"ZoneNotWritten", {Scoped("2001:db8:1::7", 5, 64)}, {"2001:db8:1::7/64"}},
        SelectCase{"Empty", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(AddressSelector, IsBetterTable) {
  struct Row {
    AddressCandidate a, b;
    bool better;
  };
  // The answer is true only for a strict win: an equal lifetime of 10 gives false both ways, which
  // lets the earlier candidate stay. A known lifetime of 10 does not beat an unknown one.
  const std::vector<Row> rows{
      {C("2001:db8::1", 64), C("2001:db8::2", 128), true},
      {C("2001:db8::1", 128), C("2001:db8::2", 64), false},
      {C("2001:db8::1", 65), C("2001:db8::2", 0), false},  // neither usable: on to the next rules
      {C("2001:db8::1", 64, "Other"), C("2001:db8::2", 64, "Random"), true},
      {C("2001:db8::1", 64, "Random"), C("2001:db8::2", 64, "Other"), false},
      {C("2001:db8::1", 64, "random"), C("2001:db8::2", 64, "Other", 1), false},  // case-sensitive
      {C("2001:db8::1", 64, std::nullopt, 10), C("2001:db8::2", 64, std::nullopt, std::nullopt), false},
      {C("2001:db8::1", 64, std::nullopt, 11), C("2001:db8::2", 64, std::nullopt, 10), true},
      {C("2001:db8::1", 64, std::nullopt, 10), C("2001:db8::2", 64, std::nullopt, 10), false},
  };
  for (const auto& r : rows) EXPECT_EQ(AddressSelector::IsBetter(r.a, r.b), r.better) << r.a << " vs " << r.b;
}

TEST(AddressSelector, TextForm) {
  EXPECT_EQ(C("2001:db8::1", 64, "Random", 86400).ToString(),
            "AddressCandidate { Address = 2001:db8::1, PrefixLength = 64, SuffixOrigin = Random, "
            "ValidLifetimeSeconds = 86400 }");
  // The zone stays in this text form, unlike in Select's result. Absent values leave nothing
  // between the equals sign and what follows, hence the two spaces before the brace.
  EXPECT_EQ(Scoped("fe80::1", 4, 64).ToString(),
            "AddressCandidate { Address = fe80::1%4, PrefixLength = 64, SuffixOrigin = , ValidLifetimeSeconds =  }");
}

}  // namespace
