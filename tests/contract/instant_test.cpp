// Instants in and out: the accepted forms, the written form, limits and local time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "contract/instant.h"
#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

TEST(Instant, DefaultIsTheEarliestInstant) {
  EXPECT_EQ(Instant{}.Format(), "0001-01-01T00:00:00+00:00");
  // Comparing an optional with a value is false when the optional is empty, so a failed parse
  // fails here too.
  EXPECT_EQ(Instant::Parse("0001-01-01T00:00:00Z"), Instant{});
}

TEST(Instant, ReadAndWrittenBack) {
  struct Case {
    std::string_view In, Out;
  };
  // Z is written as +00:00, and other offsets are kept instead of being converted to UTC. Trailing
  // zeros of the fraction go, and the point with them if nothing is left: .1200000 becomes .12 and
  // .0000000 disappears. Missing seconds and missing offset minutes are filled with zeros.
  const Case cases[] = {
      {"2025-03-01T10:00:00Z", "2025-03-01T10:00:00+00:00"},
      {"2025-03-01T12:00:00.1200000+02:00", "2025-03-01T12:00:00.12+02:00"},
      {"2025-03-01T12:00:00.1234567+02:00", "2025-03-01T12:00:00.1234567+02:00"},
      {"2025-03-01T12:00:00.0000001+02:00", "2025-03-01T12:00:00.0000001+02:00"},
      {"2025-03-01T12:00:00.0000000+02:00", "2025-03-01T12:00:00+02:00"},
      {"2025-03-01T12:00:00.5Z", "2025-03-01T12:00:00.5+00:00"},
      // Digits beyond the seventh are ignored, not rounded; at most sixteen.
      {"2025-03-01T12:00:00.1234567999999999Z", "2025-03-01T12:00:00.1234567+00:00"},
      {"2025-03-01T12:00+01:00", "2025-03-01T12:00:00+01:00"},
      {"2025-03-01T12:00:30-05:30", "2025-03-01T12:00:30-05:30"},
      {"2025-03-01T12:00:30+05", "2025-03-01T12:00:30+05:00"},
      {"2025-03-01T12:00:30+14:00", "2025-03-01T12:00:30+14:00"},
      {"2025-03-01T12:00:30-14:00", "2025-03-01T12:00:30-14:00"},
      {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59+00:00"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00+00:00"},
      {"9999-12-31T23:59:59.9999999Z", "9999-12-31T23:59:59.9999999+00:00"},
      {"2025-03-01T00:00:00+00:00", "2025-03-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.In));
    const auto t = Instant::Parse(c.In);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Format(), c.Out);
    // Through the record reader and writer as well.
    const auto q = Read<DnsQuerySeen>("{\"at_utc\":\"" + std::string(c.In) + "\"}");
    ASSERT_TRUE(q);
    // Equality includes the offset, so the record keeps +02:00 as it was read, despite the field's
    // name.
    EXPECT_EQ(q->AtUtc, *t);
    EXPECT_NE(WriteCompact(*q).find("\"at_utc\":\"" + std::string(c.Out) + "\""), std::string::npos);
  }
}

TEST(Instant, RefusedForms) {
  // The whole text must match, so a space at either end is refused, as are lower-case t and z.
  // Offsets end at 14:00, hence +14:01 fails. Hour 24 and second 60 are not accepted. 1900 has no
  // 29 February because a century year is a leap year only when divisible by 400, which is why
  // 2000 passes above.
  const std::string_view bad[] = {
      "",
      "2025",
      "2025-03",
      "2025-3-01",
      "2025-03-01T",
      "2025-03-01T12",
      "2025-03-01T12:0",
      "2025-03-01 12:00:00Z",
      "2025-03-01t12:00:00Z",
      "2025-03-01T12:00:00z",
      "2025-03-01T12:00:00.Z",
      "2025-03-01T12:00:00.12345678901234567Z",  // seventeen fraction digits
      "2025-03-01T12:00:00+14:01",
      "2025-03-01T12:00:00+15:00",
      "2025-03-01T12:00:00+0530",
      "2025-03-01T12:00:00+5",
      "2025-03-01T12:00:00+05:60",
      "2025-03-01T12:00:00Z ",
      " 2025-03-01T12:00:00Z",
      "2025-03-01Z",
      "2025-02-29T00:00:00Z",
      "1900-02-29T00:00:00Z",
      "2025-04-31T00:00:00Z",
      "2025-13-01T00:00:00Z",
      "2025-00-10T00:00:00Z",
      "2025-01-00T00:00:00Z",
      "0000-01-01T00:00:00Z",
      "2025-01-01T24:00:00Z",
      "2025-01-01T23:60:00Z",
      "2025-01-01T23:59:60Z",
      "0001-01-01T00:00:00+01:00",  // before the earliest instant in UTC
      "9999-12-31T23:59:59-01:00",  // after the last
      "yesterday",
  };
  for (auto text : bad) {
    SCOPED_TRACE(std::string(text));
    EXPECT_FALSE(Instant::Parse(text));
    // Parse reports bad text with an empty optional, while the record reader turns the same text
    // into an exception.
    EXPECT_THROW(Read<DnsQuerySeen>("{\"at_utc\":\"" + std::string(text) + "\"}"), JsonError);
  }
  EXPECT_THROW(Read<DnsQuerySeen>(R"({"at_utc":20250301})"), JsonError);
}

// TZ belongs to the whole process, so the fixture puts the earlier value back after each test and
// keeps later tests independent of this zone.
class FixedTimeZone : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // The text is copied at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (old) saved_ = old;
    // Central European rules as a POSIX string, so the test needs no time-zone database.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Makes the C library read the changed TZ; the same call is needed after restoring it.
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Empty when TZ was not set at all, which differs from being set to an empty text and is undone
  // by unsetting.
  std::optional<std::string> saved_;
};

TEST_F(FixedTimeZone, TextWithoutOffsetIsLocalTime) {
  // The offset is the one in force on the date in the text, not today's: January gets +01:00 and
  // July +02:00.
  EXPECT_EQ(Instant::Parse("2025-01-15T12:00:00")->Format(), "2025-01-15T12:00:00+01:00");
  EXPECT_EQ(Instant::Parse("2025-07-01T12:00:00.25")->Format(), "2025-07-01T12:00:00.25+02:00");
  EXPECT_EQ(Instant::Parse("2025-07-01T08:30")->Format(), "2025-07-01T08:30:00+02:00");
  // A date alone means local midnight at its start.
  EXPECT_EQ(Instant::Parse("2025-07-01")->Format(), "2025-07-01T00:00:00+02:00");
  EXPECT_EQ(Instant::Parse("2025-12-24")->Format(), "2025-12-24T00:00:00+01:00");
  // The calendar check applies to local dates as well.
  EXPECT_FALSE(Instant::Parse("2025-02-30"));
  // The moment is the local time less the offset.
  EXPECT_TRUE(Instant::Parse("2025-07-01T12:00:00")->SameMoment(*Instant::Parse("2025-07-01T10:00:00Z")));
}

TEST(Instant, MomentsOffsetsAndArithmetic) {
  const auto a = *Instant::Parse("2025-03-01T12:00:00+02:00");
  const auto b = *Instant::Parse("2025-03-01T10:00:00Z");
  EXPECT_TRUE(a.SameMoment(b));
  EXPECT_NE(a, b);  // same moment, different representation
  // Moving to offset 0 turns 12:00+02:00 into 10:00+00:00, so both the moment and the
  // representation now match.
  EXPECT_EQ(a.ToOffset(0), b);
  // Subtraction compares moments only, so the result is zero although a and b are unequal.
  EXPECT_EQ(a - b, Ticks{0});
  EXPECT_EQ((b + std::chrono::seconds(10)).Format(), "2025-03-01T10:00:10+00:00");
  EXPECT_EQ((b + std::chrono::milliseconds(1500)).Format(), "2025-03-01T10:00:01.5+00:00");
  EXPECT_EQ((b + std::chrono::hours(14)).Format(), "2025-03-02T00:00:00+00:00");
  EXPECT_LT(b, b + Ticks{1});
  const auto tp = b.ToTimePoint();
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(tp.time_since_epoch()).count(), 1740823200);
  EXPECT_EQ(Instant::FromTimePoint(tp), b);
  // The second argument is an offset in minutes. It changes how the moment is written, not the
  // moment: 10:00 UTC with 120 becomes 12:00+02:00.
  EXPECT_EQ(Instant::FromTimePoint(tp, 120), a);
  EXPECT_EQ(Instant::UtcNow().OffsetMinutes(), 0);
  EXPECT_FALSE(Instant::FromParts(2025, 2, 29));
  EXPECT_EQ(Instant::FromParts(2025, 3, 1, 10)->Format(), "2025-03-01T10:00:00+00:00");
  const auto parts = a.Parts();
  EXPECT_EQ(parts.Year, 2025);
  // Parts are in the instant's own offset, so the hour is 12 and not the UTC hour 10.
  EXPECT_EQ(parts.Hour, 12);
}

TEST(Instant, WholeSecondsReachEveryYearOfTheCalendar) {
  // Certificates carry such times ("no expiry" is 9999-12-31T23:59:59Z); the system clock's
  // nanosecond count ends in 2262 and wrapped them into the past.
  using namespace std::chrono;
  struct Case {
    sys_seconds Moment;
    std::string_view Text;
  };
  // A signed 64-bit nanosecond count ends on 2262-04-11 at 23:47:16 and begins on 1677-09-21 at
  // 00:12:43, so the rows for those years lie just outside it. The largest and smallest second
  // counts would overflow 64 bits if scaled to ten-millionths first, so clamping has to come
  // before scaling.
  const Case cases[] = {
      {sys_days{year{2200} / 1 / 1}, "2200-01-01T00:00:00+00:00"},
      {sys_days{year{2262} / 4 / 12} + hours{0} + minutes{47} + seconds{17}, "2262-04-12T00:47:17+00:00"},
      {sys_days{year{2300} / 1 / 1}, "2300-01-01T00:00:00+00:00"},
      {sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59}, "9999-12-31T23:59:59+00:00"},
      {sys_days{year{1} / 1 / 1}, "0001-01-01T00:00:00+00:00"},
      {sys_days{year{1677} / 9 / 21}, "1677-09-21T00:00:00+00:00"},
      // Beyond the calendar: clamped to its ends, to the whole second.
      {sys_days{year{10000} / 1 / 1} + hours{5}, "9999-12-31T23:59:59+00:00"},
      {sys_days{year{-3} / 1 / 1}, "0001-01-01T00:00:00+00:00"},
      {sys_seconds::max(), "9999-12-31T23:59:59+00:00"},
      {sys_seconds::min(), "0001-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(Instant::FromTimePoint(c.Moment).Format(), c.Text);
  }
  const auto far = sys_days{year{9999} / 12 / 31} + hours{23} + minutes{59} + seconds{59};
  EXPECT_EQ(Instant::FromTimePoint(far), *Instant::Parse("9999-12-31T23:59:59Z"));
  // The written time moves back two hours while the moment stays the last second of the calendar.
  EXPECT_EQ(Instant::FromTimePoint(far, -120).Format(), "9999-12-31T21:59:59-02:00");
}

}  // namespace
}  // namespace Halvorn::Contracts
