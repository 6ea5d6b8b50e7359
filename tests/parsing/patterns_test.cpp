/*
 * Tests the shared table of text patterns that is addressed by PatternId. A large table asks only
 * whether a pattern is found; the tests after it read the captured groups by name or number, since
 * callers depend on both. IsMatch, Match and MatchAll search within the text, so a pattern covers
 * the whole of it only through its own anchors, whereas FullMatch demands that for any pattern.
 * The remaining tests cover empty matches, broken UTF-8 and use from several threads.
 */
#include "parsing/patterns.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace P = Halvorn::Client::Parsing::Patterns;
using P::PatternId;

namespace {

struct IsMatchCase {
  PatternId id;
  std::string text;
  bool matches;
};

// Test lists show the pattern's number and the text with every byte outside printable ASCII
// escaped, not the object's bytes.
void PrintTo(const IsMatchCase& c, std::ostream* os) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  *os << "pattern " << static_cast<int>(c.id) << " on \"";
  // The byte must be unsigned: a negative char would index before the start of Hex. For 0xC3 the
  // high half 12 picks C and the low half 3 picks 3, which prints \xC3.
  for (unsigned char ch : c.text) {
    // Backslash and quote are escaped as well, so an escape in the output cannot be mistaken for
    // text that was really there.
    if (ch >= 0x20 && ch < 0x7F && ch != '\\' && ch != '"')
      *os << static_cast<char>(ch);
    else
      *os << "\\x" << Hex[ch >> 4] << Hex[ch & 0xF];
  }
  *os << "\" -> " << (c.matches ? "match" : "no match");
}

class PatternIsMatch : public ::testing::TestWithParam<IsMatchCase> {};

TEST_P(PatternIsMatch, AgreesWithTable) {
  const auto& c = GetParam();
  // A failure also prints the pattern's source, because the id alone shows only as a number.
  EXPECT_EQ(P::IsMatch(c.id, c.text), c.matches) << P::Source(c.id) << " on '" << c.text << "'";
}

// No name generator is given, so the tests are numbered and PrintTo is what tells them apart. Rows
// such as "1000%" and "6 GHz x" show anchoring: a plain search would find a match inside them.
// Case is ignored for the band unit but not for "dBm" or the duration letters.
INSTANTIATE_TEST_SUITE_P(
    Table, PatternIsMatch,
    ::testing::Values(
        // Duration: all parts optional, fixed order, `$` also before one final line feed.
        IsMatchCase{P::DurationRegex, "", true}, IsMatchCase{P::DurationRegex, "1h30m", true},
        IsMatchCase{P::DurationRegex, "30m1h", false}, IsMatchCase{P::DurationRegex, "2h5m10s", true},
        IsMatchCase{P::DurationRegex, "90s\n", true}, IsMatchCase{P::DurationRegex, "90s\n\n", false},
        IsMatchCase{P::DurationRegex, "90s\r\n", false}, IsMatchCase{P::DurationRegex, "\n90s", false},
        IsMatchCase{P::DurationRegex, "1H", false},
        // Unicode digits count as \d (Arabic-Indic five, fullwidth one).
        IsMatchCase{P::DurationRegex, "\u0665m", true}, IsMatchCase{P::DurationRegex, "\uFF11h", true},
        // Percent: at most three digits.
        IsMatchCase{P::PercentRegex, "100 %", true}, IsMatchCase{P::PercentRegex, "1000%", false},
        IsMatchCase{P::PercentRegex, "99%\n", true}, IsMatchCase{P::PercentRegex, "%", false},
        // Number: decimal point or comma, nothing else.
        IsMatchCase{P::NumberRegex, "1200,5", true}, IsMatchCase{P::NumberRegex, "54.0", true},
        IsMatchCase{P::NumberRegex, "54.", false}, IsMatchCase{P::NumberRegex, "-3", false},
        IsMatchCase{P::NumberRegex, "1e5", false},
        // Band: case-insensitive unit, with or without a space.
        IsMatchCase{P::BandRegex, "5 GHz", true}, IsMatchCase{P::BandRegex, "2,4 ghz", true},
        IsMatchCase{P::BandRegex, "2.4GHZ", true}, IsMatchCase{P::BandRegex, "6 GHz x", false},
        IsMatchCase{P::BandRegex, "5 MHz", false},
        // Reply forms.
        IsMatchCase{P::ReplyRegex, "64 bytes from 1.1.1.1: icmp_seq=0 ttl=57 time=12.3 ms", true},
        IsMatchCase{P::ReplyRegex, "64 bytes from 10.0.0.1: icmp_seq=1 ttl=64 time<1ms", true},
        IsMatchCase{P::ReplyRegex, "Request timeout for icmp_seq 3", false},
        // `.` stops at a line feed: a reply split over two lines is no reply.
        IsMatchCase{P::ReplyRegex, "64 bytes from 1.1.1.1:\ntime=12.3 ms", false},
        IsMatchCase{P::WindowsArpHeaderRegex, "Interface: 192.168.1.10 --- 0xb", true},
        IsMatchCase{P::WindowsArpHeaderRegex, "  Interface: 192.168.1.10 --- 0xb", false},
        IsMatchCase{P::NetshHeaderRegex, "Interface 12: Ethernet", true},
        IsMatchCase{P::NetshHeaderRegex, "Interface 12:Ethernet", false},
        // \s is Unicode white space: a no-break space and an ideographic space count.
        IsMatchCase{P::SummaryRegex,
                    "10\u00a0packets transmitted,\u3000"
                    "9 received",
                    true},
        IsMatchCase{P::PercentRegex, "100\u00a0%", true},
        // \d in the sense of Unicode: Devanagari digits.
        IsMatchCase{P::NumberRegex, "\u0967\u0968,\u0969", true},
        IsMatchCase{P::DbmRegex, "signal -\u0666\u0661 dBm", true}, IsMatchCase{P::DbmRegex, "-61 DBM", false}));

TEST(Patterns, DurationGroupsAbsentWhenNotTaken) {
  auto m = P::Match(P::DurationRegex, "1h30m");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Group("h"), "1");
  EXPECT_EQ(m->Group("m"), "30");
  // A group that took no part is absent, not empty; GroupOrEmpty is for callers that need no such
  // difference.
  EXPECT_FALSE(m->Group("s").has_value());
  EXPECT_EQ(m->GroupOrEmpty("s"), "");
  // An unknown name or a number without a group gives no value and does not throw.
  EXPECT_FALSE(m->Group("nosuchgroup").has_value());
  EXPECT_FALSE(m->Group(7).has_value());
}

TEST(Patterns, ReplyLineTakesSequenceAndTime) {
  struct Row {
    std::string text;
    std::string seq, time;
  };
  // "time<1ms" yields "1", so the less-than sign is lost to whoever reads the group. The IPv6 row
  // has a comma after the address and hlim in place of ttl, and must still match.
  const std::vector<Row> rows{
      {"64 bytes from 1.1.1.1: icmp_seq=0 ttl=57 time=12.3 ms", "0", "12.3"},
      {"64 bytes from 10.0.0.1: icmp_seq=17 ttl=64 time<1ms", "17", "1"},
      {"16 bytes from fe80::1%en0, icmp_seq=2 hlim=64 time=3.042 ms", "2", "3.042"},
  };
  for (const auto& r : rows) {
    auto m = P::Match(P::ReplyLineRegex, r.text);
    ASSERT_TRUE(m) << r.text;
    EXPECT_EQ(m->Group(1), r.seq);
    EXPECT_EQ(m->Group(2), r.time);
  }
}

TEST(Patterns, SummaryWithAndWithoutSecondPacketsWord) {
  // The second "packets" may be missing, yet the received count has to stay in group 2.
  for (const std::string text : {"10 packets transmitted, 9 packets received, 10.0% packet loss",
                                 "10 packets transmitted, 9 received, 10% packet loss"}) {
    auto m = P::Match(P::SummaryRegex, text);
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(m->Group(1), "10");
    EXPECT_EQ(m->Group(2), "9");
  }
  // With a count of one the tool text says "packet", which must match too.
  auto one = P::Match(P::SummaryRegex, "1 packet transmitted, 1 packet received");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Group(2), "1");
}

TEST(Patterns, MacChannelBandOptional) {
  struct Row {
    std::string text;
    std::string ch;
    std::optional<std::string> band;
  };
  // "149 (" is cut off in the bracket: the channel is still taken and only the band is missing.
  const std::vector<Row> rows{
      {"36 (5GHz, 80MHz)", "36", "5GHz"},
      {"11", "11", std::nullopt},
      {"149 (", "149", std::nullopt},
      {"6 (2.4 ghz, 20MHz)", "6", "2.4 ghz"},
  };
  for (const auto& r : rows) {
    auto m = P::Match(P::MacChannelRegex, r.text);
    ASSERT_TRUE(m) << r.text;
    EXPECT_EQ(m->Group("ch"), r.ch);
    if (r.band) {
      EXPECT_EQ(m->Group("band"), *r.band) << r.text;
    } else {
      EXPECT_FALSE(m->Group("band").has_value()) << r.text;
    }
  }
  // The number has to stand at the start; a channel further along is not searched for.
  EXPECT_FALSE(P::Match(P::MacChannelRegex, "ch 36"));
}

TEST(Patterns, DbmFirstAndAllMatches) {
  const std::string text = "-61 dBm / -92 dBm";
  auto first = P::Match(P::DbmRegex, text);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Group(1), "-61");
  auto all = P::MatchAll(P::DbmRegex, text);
  // Stops the test here on a wrong count, since all[1] below would otherwise read past the end.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Group(1), "-92");
}

TEST(Patterns, MacArpNamedGroups) {
  auto m = P::Match(P::MacArpRegex, "? (192.168.1.1) at a4:2b:b0:f1:3c:7e on en0 ifscope [ethernet]");
  ASSERT_TRUE(m);
  // The group leaves out the brackets, so its text can go straight to an address parser. The MAC
  // comes as printed, in lower case and not yet normalised.
  EXPECT_EQ(m->Group("ip"), "192.168.1.1");
  EXPECT_EQ(m->Group("mac"), "a4:2b:b0:f1:3c:7e");
  EXPECT_EQ(m->Group("if"), "en0");
}

TEST(Patterns, WindowsHeadersGiveIndex) {
  auto arp = P::Match(P::WindowsArpHeaderRegex, "Interface: 192.168.1.10 --- 0x1a  \n");
  ASSERT_TRUE(arp);
  // The digits come without the 0x prefix and must be read as hexadecimal: 1a is interface 26. The
  // netsh index below is decimal. Trailing spaces and a line feed do not prevent the match.
  EXPECT_EQ(arp->Group(1), "1a");
  auto netsh = P::Match(P::NetshHeaderRegex, "Interface 7: Wi-Fi");
  ASSERT_TRUE(netsh);
  EXPECT_EQ(netsh->Group(1), "7");
}

TEST(Patterns, MatchAllFindsEveryReplyInOrder) {
  const std::string text =
      "PING 1.1.1.1 (1.1.1.1): 56 data bytes\n"
      "64 bytes from 1.1.1.1: icmp_seq=0 ttl=57 time=12.3 ms\n"
      "Request timeout for icmp_seq 1\n"
      "64 bytes from 1.1.1.1: icmp_seq=2 ttl=57 time=9.8 ms\n"
      "64 bytes from 1.1.1.1: icmp_seq=3 ttl=57 time<1ms\n";
  auto all = P::MatchAll(P::ReplyRegex, text);
  // The PING line and the timeout line add nothing, so a position in the result is not a sequence
  // number: all[1] is the reply with icmp_seq=2.
  ASSERT_EQ(all.size(), 3u);
  // In ReplyRegex the time is group 1, while ReplyLineRegex has the sequence there and the time in
  // group 2.
  EXPECT_EQ(all[0].Group(1), "12.3");
  EXPECT_EQ(all[1].Group(1), "9.8");
  EXPECT_EQ(all[2].Group(1), "1");
}

TEST(Patterns, EmptyMatchesAdvance) {
  // The duration pattern matches the empty text once and then stops.
  auto all = P::MatchAll(P::DurationRegex, "");
  // An empty match does not move the search position, so a loop that simply resumed at the match's
  // end would never finish.
  EXPECT_EQ(all.size(), 1u);
}

TEST(Patterns, InvalidUtf8IsNoErrorJustNoMatchThere) {
  const std::string text = "\xff\xfe 64 bytes from x: icmp_seq=1 time=2.5 ms \xc3";
  // The stray bytes lie outside the reply, so the search passes over them and still finds it.
  auto m = P::Match(P::ReplyLineRegex, text);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Group(2), "2.5");
  // Here the bad byte is part of the text the anchored pattern must cover, so there is no match.
  EXPECT_FALSE(P::IsMatch(P::NumberRegex, "12\xff"));
}

TEST(Patterns, FullMatchCoversWholeText) {
  EXPECT_TRUE(P::FullMatch(P::DbmRegex, "-61 dBm"));
  EXPECT_FALSE(P::FullMatch(P::DbmRegex, "signal -61 dBm"));
  // The text begins and ends with a reading, but no single match spans both.
  EXPECT_FALSE(P::FullMatch(P::DbmRegex, "-61 dBm / -92 dBm"));
}

TEST(Patterns, SharedAcrossThreads) {
  // First use happens on several threads at once; each must see the same results.
  std::vector<std::thread> threads;
  // Each thread writes only its own element and the vector is not resized meanwhile, so no lock is
  // needed.
  std::vector<int> counts(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index is captured by value because the loop changes t while earlier threads are running.
    threads.emplace_back([t, &counts] {
      for (int i = 0; i < 200; ++i) {
        auto m = P::Match(P::SummaryRegex, "5 packets transmitted, 4 received");
        if (m && m->Group(2) == "4") ++counts[t];
      }
    });
  }
  // Joining comes before the counts are read, which makes the threads' writes visible here. A
  // thread still joinable when destroyed would end the program.
  for (auto& th : threads) th.join();
  for (int c : counts) EXPECT_EQ(c, 200);
}

}  // namespace
