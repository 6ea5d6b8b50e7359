/*
 * Pins what the ping parsers read from tool output, first on captured listings and then on
 * hand-written text. Each captured listing goes through both the summary and the reply-time
 * parser, so the two results are checked to stand apart: a listing can have times without a
 * summary, or a summary without times. The tables after that feed one line at a time and expect an
 * empty optional where a number can't be read.
 */
#include "parsing/ping_parsers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using namespace Halvorn::Client::Parsing;

struct OutputCase {
  std::string name;
  std::string fixture;
  // Empty means no summary was found, which differs from a summary with 0 received.
  std::optional<PingSummary> summary;
  // Milliseconds in listing order, compared exactly as doubles.
  std::vector<double> times;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const OutputCase& c, std::ostream* os) { *os << c.name; }

class PingOutput : public ::testing::TestWithParam<OutputCase> {};

TEST_P(PingOutput, SummaryAndReplyTimes) {
  const auto& c = GetParam();
  const std::string text = ZcTest::Fixture(c.fixture);
  EXPECT_EQ(PingParsers::ParseSummary(text), c.summary);
  EXPECT_EQ(PingParsers::ParseReplyTimes(text), c.times);
}

// The name generator turns each case name into a test name, so names must be unique and made of
// letters and digits. In Duplicates, 2 received packets go with 3 times, so the list's length
// can't be checked against the count.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, PingOutput,
    ::testing::Values(
        OutputCase{"PartialLoss",
                   "macos/ping_partial_loss.txt",
                   PingSummary{10, 7},
                   {12.345, 11.802, 14.118, 10.996, 13.407, 12.050, 15.020}},
        OutputCase{"Ping6", "macos/ping6_all_replies.txt", PingSummary{4, 4}, {9.1, 8.934, 9.402, 10.117}},
        // A duplicate reply counts as a reply time of its own.
        OutputCase{"Duplicates", "macos/ping_gateway_duplicates.txt", PingSummary{2, 2}, {2.817, 3.004, 1.962}},
        OutputCase{"Unreachable", "macos/ping_unreachable.txt", PingSummary{10, 0}, {}},
        // Stopped at its time limit: no summary line, but the replies so far.
        OutputCase{"CutOff", "macos/ping_cut_off.txt", std::nullopt, {148.201, 151.77}}),
    [](const auto& info) { return info.param.name; });

struct SummaryCase {
  std::string text;
  std::optional<PingSummary> expected;
};

// One unreadable count drops the whole summary: 4294967296 is 2^32, one past the unsigned 32-bit
// range, and the readable 1 after it is not kept.
TEST(PingParsers, SummaryTable) {
  const std::vector<SummaryCase> rows{
      {"10 packets transmitted, 10 packets received, 0.0% packet loss", PingSummary{10, 10}},
      {"5 packets transmitted, 4 received", PingSummary{5, 4}},
      {"1 packet transmitted, 0 packets received, 100.0% packet loss", PingSummary{1, 0}},
      {"", std::nullopt},
      {"round-trip min/avg/max/stddev = 1/2/3/0.5 ms", std::nullopt},
      // A count beyond 32 bits is no count.
      {"4294967296 packets transmitted, 1 packets received", std::nullopt},
      // Digits that are not ASCII match the pattern but are no number.
      {"\u0661\u0660 packets transmitted, 9 packets received", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(PingParsers::ParseSummary(r.text), r.expected) << r.text;
}

struct LineCase {
  std::string line;
  std::optional<PingReply> expected;
};

// A time given as less than 1 ms reads as 1, and an oversized sequence number refuses the line
// even though its time is readable.
TEST(PingParsers, ReplyLineTable) {
  const std::vector<LineCase> rows{
      {"64 bytes from 1.1.1.1: icmp_seq=3 ttl=57 time=12.345 ms", PingReply{3, 12.345}},
      {"16 bytes from 2606:4700:4700::1111, icmp_seq=0 hlim=57 time=9.1 ms", PingReply{0, 9.1}},
      {"64 bytes from 10.0.0.1: icmp_seq=8 ttl=64 time<1ms", PingReply{8, 1}},
      {"64 bytes from 10.0.0.1: icmp_seq=9 ttl=64 time=0.512 ms\r\n", PingReply{9, 0.512}},
      {"Request timeout for icmp_seq 4", std::nullopt},
      {"PING 1.1.1.1 (1.1.1.1): 56 data bytes", std::nullopt},
      // Two decimal points are no time.
      {"64 bytes from 1.1.1.1: icmp_seq=2 ttl=57 time=1.2.3 ms", std::nullopt},
      {"64 bytes from 1.1.1.1: icmp_seq=99999999999 ttl=57 time=1.2 ms", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(PingParsers::ParseReplyLine(r.line), r.expected) << r.line;
}

TEST(PingParsers, UnreadableTimeSkipsOnlyThatReply) {
  const std::string text =
      "64 bytes from 1.1.1.1: icmp_seq=0 ttl=57 time=5.5 ms\n"
      "64 bytes from 1.1.1.1: icmp_seq=1 ttl=57 time=1..2 ms\n"
      "64 bytes from 1.1.1.1: icmp_seq=2 ttl=57 time=\u0665 ms\n"
      "64 bytes from 1.1.1.1: icmp_seq=3 ttl=57 time<1ms\n";
  // The extra parentheses keep the comma in the braces from splitting the macro's arguments.
  EXPECT_EQ(PingParsers::ParseReplyTimes(text), (std::vector<double>{5.5, 1}));
}

TEST(PingParsers, TextForms) {
  EXPECT_EQ(PingSummary(10, 7).ToString(), "PingSummary { Transmitted = 10, Received = 7 }");
  EXPECT_EQ(PingReply(3, 12.345).ToString(), "PingReply { Sequence = 3, TimeMs = 12.345 }");
}

}  // namespace
