// The number forms of the contract: shortest doubles, integers, and their strict reading.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

// Gets the written form of one double by writing a record and cutting out the value. A fresh
// BufferbloatResult writes as "{}", so the set field is the sole member. The prefix
// {"idle_rtt_ms": is 15 bytes and the closing brace one more, hence size - 16: for 0.1 the text
// has 19 bytes and the 3 from offset 15 are "0.1". A default that added a member, or a renamed
// key, would break the offsets.
std::string DoubleText(double v) {
  BufferbloatResult b;
  b.IdleRttMs = v;
  const std::string s = WriteCompact(b);  // {"idle_rtt_ms":...}
  return s.substr(15, s.size() - 16);
}

struct DoubleCase {
  double Value;
  std::string_view Text;
};

// The table pins where the notation changes: 1e16 is still written in plain digits and 1e17 with
// an exponent, and at the small end 0.0001 is plain while 0.00001 becomes 1E-05. Exponents carry a
// sign and at least two digits.
TEST(JsonNumbers, DoublesAreWrittenInTheirShortestForm) {
  const DoubleCase cases[] = {
      {3.0, "3"},
      {0.1, "0.1"},
      {-1.5, "-1.5"},
      {1e17, "1E+17"},
      {1e16, "10000000000000000"},
      {0.00001, "1E-05"},
      {0.000015, "1.5E-05"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {-0.0, "-0"},
      {0.0, "0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {1.2345678901234568e16, "12345678901234568"},
      {1.2345678901234568e17, "1.2345678901234568E+17"},
      {1e21, "1E+21"},
      {1.7976931348623157e308, "1.7976931348623157E+308"},
      {5e-324, "5E-324"},
      {2.5e-7, "2.5E-07"},
      {1500.0, "1500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text));
    const std::string text = DoubleText(c.Value);
    EXPECT_EQ(text, c.Text);
    // Shortest means it also reads back to exactly the same value.
    const auto back = Read<BufferbloatResult>("{\"idle_rtt_ms\":" + text + "}");
    ASSERT_TRUE(back && back->IdleRttMs);
    // The sign is compared on its own because -0.0 == 0.0 is true, so the value check below would
    // accept a lost minus.
    EXPECT_EQ(std::signbit(*back->IdleRttMs), std::signbit(c.Value));
    EXPECT_EQ(*back->IdleRttMs, c.Value);
  }
}

// Significant digits of the shortest round-trip form, by the standard library.
int ShortestDigits(double v) {
  // Room for the longest output: a sign, 17 digits with a point and an exponent such as e-308 come
  // to 24 characters. to_chars writes no terminating zero, so the loop is bounded by r.ptr.
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  int d = 0;
  // Stops at 'e' so that exponent digits are not counted: 1500 becomes 1.5e+03 and gives 2.
  for (const char* p = buf; p != r.ptr && *p != 'e'; ++p) d += (*p >= '0' && *p <= '9');
  return d;
}

// Counts the significant digits of a text from the writer, to be compared with ShortestDigits. The
// exponent is cut off first; without an 'E' the whole text is used.
int WrittenDigits(std::string_view text) {
  const std::size_t e = text.find('E');
  std::string m(text.substr(0, e));
  std::string digits;
  for (char c : m)
    if (c >= '0' && c <= '9') digits += c;
  // Leading zeros only place the point: 0.00012 gives "000012", then "12". If the digits are all
  // zeros nothing is left and the count is 0.
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
  // Trailing zeros are dropped just for plain integers, where they give the magnitude. After a
  // point or before an exponent they stay counted, so a needlessly long form such as 1.50 gives 3
  // digits and fails the comparison.
  if (e == std::string_view::npos && m.find('.') == std::string::npos)
    while (!digits.empty() && digits.back() == '0') digits.pop_back();  // 1500 has two
  return static_cast<int>(digits.size());
}

TEST(JsonNumbers, RandomDoublesAreShortestAndReadBack) {
  // The seed is fixed, so a failure comes back on the next run with the same values.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 60000; ++i) {
    double v;
    switch (i % 3) {
      case 0: {  // short decimals, as measurements are
        const double scale[] = {1, 10, 100, 1000, 1e4, 1e5, 1e6, 1e7};
        // The cast to a signed type comes before the subtraction; in unsigned arithmetic the lower
        // half of the range would wrap round instead of going negative. The numerator runs from
        // -10^12 to 10^12 - 1.
        v = static_cast<double>(static_cast<std::int64_t>(rng() % 2'000'000'000'000ULL) - 1'000'000'000'000LL) /
            scale[rng() % 8];
        break;
      }
      case 1: {  // any bit pattern
        const std::uint64_t bits = rng();
        std::memcpy(&v, &bits, sizeof v);
        break;
      }
      // Shifting right by 11 leaves 53 bits, which a double holds exactly; ldexp then scales by a
      // power of two from 2^-90 to 2^29, so the values need long digit strings.
      default: v = std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 90);
    }
    // Random bit patterns include NaN and infinities, which the writer refuses. Zero is left out
    // because the two counters differ on it: ShortestDigits counts the 0 as one digit,
    // WrittenDigits strips it.
    if (!std::isfinite(v) || v == 0) continue;
    const std::string text = WriteCompact(JsonValue::FromNumber(v));
    const auto back = ParseJson(text).AsDouble();
    ASSERT_TRUE(back) << text;
    ASSERT_EQ(*back, v) << text;
    ASSERT_EQ(WrittenDigits(text), ShortestDigits(v)) << text;
  }
}

TEST(JsonNumbers, NonFiniteDoublesStopTheWrite) {
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    PingResult p;
    p.RttAvgMs = bad;
    EXPECT_THROW(WriteCompact(p), JsonError);
    EXPECT_THROW(WriteIndented(p), JsonError);
    TracerouteHop hop;
    // Puts the bad value inside a list, so the check is shown to cover elements as well as plain
    // members.
    hop.RttMs->push_back(bad);
    EXPECT_THROW(WriteCompact(hop), JsonError);
  }
}

// Too small and too large are treated differently: 1e-400 reads as zero with its sign kept, while
// 1e400 is an error. A zero mantissa stays zero whatever its exponent, even one too big for an
// int.
TEST(JsonNumbers, DoubleReading) {
  struct Case {
    std::string_view Text;
    std::optional<double> Value;  // empty: a JSON error
  };
  const Case cases[] = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.0000e-99999999999", 0.0},
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"123e99999999999", std::nullopt},
      {"1.5", 1.5},
      {"-0", -0.0},
      {"1E+2", 100.0},
      {"1e-2", 0.01},
      {"01", std::nullopt},
      {"1.", std::nullopt},
      {".5", std::nullopt},
      {"+1", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"\"1.5\"", std::nullopt},
      {"-", std::nullopt},
      {"1.5e+", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Text));
    const std::string json = "{\"idle_rtt_ms\":" + std::string(c.Text) + "}";
    if (!c.Value) {
      EXPECT_THROW(Read<BufferbloatResult>(json), JsonError);
      continue;
    }
    const auto r = Read<BufferbloatResult>(json);
    ASSERT_TRUE(r && r->IdleRttMs);
    EXPECT_EQ(*r->IdleRttMs, *c.Value);
    EXPECT_EQ(std::signbit(*r->IdleRttMs), std::signbit(*c.Value));
  }
}

// An integer field takes integer text alone, so 4.0 and 4e0 are refused although their value is
// whole. The 32-bit limits are tested at the last accepted value and one past it on both sides.
TEST(JsonNumbers, IntegerReading) {
  struct Case {
    std::string_view Json;
    bool Ok;
  };
  const Case cases[] = {
      {R"({"ip_version":4})", true},           {R"({"ip_version":4.0})", false},
      {R"({"ip_version":4e0})", false},        {R"({"ip_version":"4"})", false},
      {R"({"ip_version":null})", false},       {R"({"ip_version":true})", false},
      {R"({"ip_version":2147483647})", true},  {R"({"ip_version":-2147483648})", true},
      {R"({"ip_version":2147483648})", false}, {R"({"ip_version":-2147483649})", false},
      {R"({"ip_version":-0})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Json));
    if (c.Ok)
      EXPECT_NO_THROW(Read<PingResult>(c.Json));
    else
      EXPECT_THROW(Read<PingResult>(c.Json), JsonError);
  }
  // The 64-bit limits must not pass through a double, which would round 9223372036854775807 up to
  // 9223372036854775808.
  const auto big = Read<InterfaceCounters>(R"({"packets_in":9223372036854775807,"packets_out":-9223372036854775808})");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->PacketsIn, std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(big->PacketsOut, std::numeric_limits<std::int64_t>::min());
  EXPECT_THROW(Read<InterfaceCounters>(R"({"packets_in":9223372036854775808})"), JsonError);
  EXPECT_EQ(WriteCompact(*big), R"({"packets_in":9223372036854775807,"packets_out":-9223372036854775808})");
}

// Wrong kinds for typed members: null where the member is not optional, text for a number, a
// number for a boolean, an array for a record, and a map value that is neither text nor null.
TEST(JsonNumbers, ServerErrorsFromTheTypeTable) {
  EXPECT_THROW(Read<DiagnosticReport>(R"({"schema_version":null})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"server":{"addresses":[{"asn":"13335"}]}})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"findings":[{"values":{"a":"x","n":1}}]})"), JsonError);
  EXPECT_THROW(Read<DnsQuerySeen>(R"({"dnssec_ok":null})"), JsonError);
  EXPECT_THROW(Read<DnsQuerySeen>(R"({"dnssec_ok":1})"), JsonError);
  EXPECT_THROW(Read<DnsQuerySeen>(R"({"at_utc":null})"), JsonError);
  EXPECT_THROW(Read<DnsLookupResult>(R"({"server":5})"), JsonError);
  EXPECT_THROW(Read<DnsLookupResult>(R"({"answers":"a"})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"collector":[]})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"([])"), JsonError);
}

TEST(JsonNumbers, ErrorsNameTheBytePosition) {
  try {
    Read<DiagnosticReport>(R"({"schema_version":null})");
    // Reached when nothing was thrown; without it the test would pass silently in that case.
    FAIL();
  } catch (const JsonError& e) {
    // Positions count from 0: the brace is byte 0, the quoted key bytes 1 to 16, the colon 17, so
    // null starts at 18.
    EXPECT_EQ(e.Position(), 18u);
    EXPECT_NE(std::string(e.what()).find("18"), std::string::npos);
  }
  try {
    Read<PingResult>(R"({"ip_version": 4.5})");
    FAIL();
  } catch (const JsonError& e) {
    // The space at byte 14 is passed over, and the position is where the number starts, not the
    // point at 16 that makes it unfit for an integer.
    EXPECT_EQ(e.Position(), 15u);
  }
}

}  // namespace
}  // namespace Halvorn::Contracts
