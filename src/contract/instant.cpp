/*
 * Turns calendar dates into 100 ns tick counts since 0001-01-01 and back, and reads and writes
 * their text form. An instant holds local ticks plus an offset, and the UTC count is derived by
 * subtracting that offset. Untrusted parts and text go through FromParts, which refuses bad
 * values, while clock moments go through FromUtcTicks, which clamps instead. Parse collects parts
 * and hands them to FromParts; AppendTo goes the other way through Parts. Both directions rest on
 * the same pair of day-count functions.
 */
#include "contract/instant.h"

#include <algorithm>
#include <ctime>

namespace Halvorn::Contracts {
namespace {

constexpr std::int64_t TicksPerMinute = 60 * Instant::TicksPerSecond;
constexpr std::int64_t TicksPerDay = 24 * 60 * TicksPerMinute;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
constexpr std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so a leap day falls at the end of its year and needs no special
  // case. 1970-01-01 becomes year 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
  // 135080 - 719468 = 0.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to get the floor: -1 gives
  // era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Ymd {
  int y;
  unsigned m, d;
};
constexpr Ymd CivilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days before dividing by 365. On the last day of an era, doe
  // 146096, the final term matters: 145999 / 365 is 399, where 146000 would give a year 400 that
  // does not exist.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February were counted with the preceding March-based year, so they move on to the
  // next calendar year.
  return {static_cast<int>(y + (m <= 2)), m, d};
}

constexpr std::int64_t EpochDays = DaysFromCivil(1, 1, 1);  // 0001-01-01 relative to 1970
// EpochDays is negative (-719162), so this is the positive tick count from 0001-01-01 to
// 1970-01-01.
constexpr std::int64_t UnixEpochTicks = -EpochDays * TicksPerDay;
constexpr std::int64_t MaxTicks = (DaysFromCivil(10000, 1, 1) - EpochDays) * TicksPerDay - 1;

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int DaysInMonth(int y, int m) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : days[m - 1];
}

// The computer's UTC offset, in minutes, for a local date and time.
int LocalOffsetMinutes(const CalendarParts& p) {
  std::tm tm{};
  tm.tm_year = p.Year - 1900;
  tm.tm_mon = p.Month - 1;
  tm.tm_mday = p.Day;
  tm.tm_hour = p.Hour;
  tm.tm_min = p.Minute;
  tm.tm_sec = p.Second;
  // A negative value makes mktime work out for itself whether daylight saving time applies on that
  // date.
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  std::tm local{};
  if (!localtime_r(&t, &local)) return 0;
  const long off = local.tm_gmtoff;
  // Offsets with seconds (old local mean times) are cut to whole minutes.
  return static_cast<int>(off / 60);
}

// Reads exactly n ASCII digits. On failure, including a text that is too short, out keeps its old
// value.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

}  // namespace

std::optional<Instant> Instant::FromParts(const CalendarParts& p, int offsetMinutes) {
  // The month is tested before DaysInMonth runs, because that function indexes its table with the
  // month unchecked.
  if (p.Year < 1 || p.Year > 9999 || p.Month < 1 || p.Month > 12 || p.Day < 1 || p.Day > DaysInMonth(p.Year, p.Month) ||
      p.Hour < 0 || p.Hour > 23 || p.Minute < 0 || p.Minute > 59 || p.Second < 0 || p.Second > 59 ||
      p.FractionTicks < 0 || p.FractionTicks >= TicksPerSecond || offsetMinutes < -MaxOffsetMinutes ||
      offsetMinutes > MaxOffsetMinutes)
    return std::nullopt;
  const std::int64_t days =
      DaysFromCivil(p.Year, static_cast<unsigned>(p.Month), static_cast<unsigned>(p.Day)) - EpochDays;
  const std::int64_t local =
      days * TicksPerDay + ((p.Hour * 60 + p.Minute) * 60LL + p.Second) * TicksPerSecond + p.FractionTicks;
  const std::int64_t utc = local - offsetMinutes * TicksPerMinute;
  // A valid local date can still lie outside the range in UTC: 0001-01-01T00:00 at +01:00 is one
  // hour before tick 0 and is refused.
  if (utc < 0 || utc > MaxTicks) return std::nullopt;
  return Instant(local, offsetMinutes);
}

std::optional<Instant> Instant::FromParts(int year, int month, int day, int hour, int minute, int second,
                                          std::int64_t fractionTicks, int offsetMinutes) {
  return FromParts(CalendarParts{year, month, day, hour, minute, second, fractionTicks}, offsetMinutes);
}

Instant Instant::FromTimePoint(std::chrono::system_clock::time_point moment, int offsetMinutes) {
  return FromUtcTicks(UnixEpochTicks + std::chrono::duration_cast<Ticks>(moment.time_since_epoch()).count(),
                      offsetMinutes);
}

Instant Instant::FromTimePoint(std::chrono::sys_seconds moment, int offsetMinutes) {
  // Clamp in seconds first: the tick count of a far moment would overflow.
  constexpr std::int64_t FirstSecond = -UnixEpochTicks / TicksPerSecond;
  // MaxTicks ends just short of a full second, so the division cuts down to 9999-12-31T23:59:59.
  constexpr std::int64_t LastSecond = (MaxTicks - UnixEpochTicks) / TicksPerSecond;
  const std::int64_t seconds = std::clamp<std::int64_t>(moment.time_since_epoch().count(), FirstSecond, LastSecond);
  return FromUtcTicks(UnixEpochTicks + seconds * TicksPerSecond, offsetMinutes);
}

Instant Instant::FromUtcTicks(std::int64_t utc, int offsetMinutes) {
  // An offset out of range falls back to UTC here rather than failing, since the caller gets a
  // plain Instant.
  if (offsetMinutes < -MaxOffsetMinutes || offsetMinutes > MaxOffsetMinutes) offsetMinutes = 0;
  if (utc < 0) utc = 0;
  if (utc > MaxTicks) utc = MaxTicks;
  std::int64_t local = utc + offsetMinutes * TicksPerMinute;
  if (local < 0 || local > MaxTicks) {  // the offset would leave the calendar: show in UTC
    local = utc;
    offsetMinutes = 0;
  }
  return Instant(local, offsetMinutes);
}

Instant Instant::UtcNow() { return FromTimePoint(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Instant::ToTimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Ticks{UtcTicks() - UnixEpochTicks}));
}

// An unusable offset, or one that would push the local date out of the calendar, returns the
// instant unchanged; OffsetMinutes shows whether the change took place.
Instant Instant::ToOffset(int offsetMinutes) const {
  if (offsetMinutes < -MaxOffsetMinutes || offsetMinutes > MaxOffsetMinutes) return *this;
  const std::int64_t local = UtcTicks() + offsetMinutes * TicksPerMinute;
  if (local < 0 || local > MaxTicks) return *this;
  return Instant(local, offsetMinutes);
}

// With the offset fixed, shifting the local ticks shifts the UTC moment by the same amount.
Instant Instant::operator+(Ticks delta) const {
  std::int64_t local = localTicks_ + delta.count();
  if (local < 0) local = 0;
  if (local > MaxTicks) local = MaxTicks;
  return Instant(local, offsetMinutes_);
}

// Local ticks are never negative, so plain division and remainder split them correctly into days
// and time of day.
CalendarParts Instant::Parts() const {
  const std::int64_t days = localTicks_ / TicksPerDay;
  std::int64_t rest = localTicks_ % TicksPerDay;
  const Ymd ymd = CivilFromDays(days + EpochDays);
  CalendarParts p;
  p.Year = ymd.y;
  p.Month = static_cast<int>(ymd.m);
  p.Day = static_cast<int>(ymd.d);
  p.FractionTicks = rest % TicksPerSecond;
  rest /= TicksPerSecond;
  p.Second = static_cast<int>(rest % 60);
  rest /= 60;
  p.Minute = static_cast<int>(rest % 60);
  p.Hour = static_cast<int>(rest / 60);
  return p;
}

void Instant::AppendTo(std::string& out) const {
  const CalendarParts p = Parts();
  // The longest text has 33 characters: 19 for date and time, 8 for the fraction and 6 for the
  // offset.
  char buf[40];
  char* w = buf;
  auto put2 = [&w](int v) {
    *w++ = static_cast<char>('0' + v / 10);
    *w++ = static_cast<char>('0' + v % 10);
  };
  put2(p.Year / 100);
  put2(p.Year % 100);
  *w++ = '-';
  put2(p.Month);
  *w++ = '-';
  put2(p.Day);
  *w++ = 'T';
  put2(p.Hour);
  *w++ = ':';
  put2(p.Minute);
  *w++ = ':';
  put2(p.Second);
  // A nonzero fraction guarantees a nonzero digit, which is what stops the trimming loop.
  // 1,500,000 ticks give the digits 1500000 and are written as .15.
  if (p.FractionTicks != 0) {
    *w++ = '.';
    std::int64_t f = p.FractionTicks;
    char digits[7];
    for (int i = 6; i >= 0; --i) {
      digits[i] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    int n = 7;
    while (digits[n - 1] == '0') --n;
    for (int i = 0; i < n; ++i) *w++ = digits[i];
  }
  const int off = offsetMinutes_;
  *w++ = off < 0 ? '-' : '+';
  // The sign is already written, so the magnitude is split: -330 becomes -05:30.
  const int a = off < 0 ? -off : off;
  put2(a / 60);
  *w++ = ':';
  put2(a % 60);
  out.append(buf, static_cast<std::size_t>(w - buf));
}

std::string Instant::Format() const {
  std::string s;
  AppendTo(s);
  return s;
}

std::optional<Instant> Instant::Parse(std::string_view s) {
  CalendarParts p;
  // The size test must precede s[4] and s[7], which are read without any check of their own.
  if (!Digits(s, 0, 4, p.Year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, p.Month) || s[7] != '-' ||
      !Digits(s, 8, 2, p.Day))
    return std::nullopt;
  std::size_t i = 10;
  std::optional<int> offset;
  if (i < s.size()) {
    if (s[i] != 'T') return std::nullopt;
    ++i;
    if (!Digits(s, i, 2, p.Hour) || i + 2 >= s.size() || s[i + 2] != ':' || !Digits(s, i + 3, 2, p.Minute))
      return std::nullopt;
    i += 5;
    if (i < s.size() && s[i] == ':') {
      if (!Digits(s, i + 1, 2, p.Second)) return std::nullopt;
      i += 3;
      if (i < s.size() && s[i] == '.') {
        ++i;
        std::size_t n = 0;
        std::int64_t frac = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
          // Digits after the seventh are counted but dropped, so the fraction is cut, not rounded.
          if (n < 7) frac = frac * 10 + (s[i] - '0');
          ++n;
          ++i;
        }
        if (n == 0 || n > 16) return std::nullopt;
        // Short fractions are scaled up to ticks: .25 reads as 25 and is multiplied by ten five
        // times, giving 2,500,000.
        for (std::size_t k = n; k < 7; ++k) frac *= 10;
        p.FractionTicks = frac;
      }
    }
    if (i < s.size()) {
      const char c = s[i];
      if (c == 'Z') {
        offset = 0;
        ++i;
      } else if (c == '+' || c == '-') {
        int hh = 0, mm = 0;
        if (!Digits(s, i + 1, 2, hh)) return std::nullopt;
        i += 3;
        // Minutes need the colon. In +0530 the 30 is left unread and the end-of-text test below
        // refuses it.
        if (i < s.size() && s[i] == ':') {
          if (!Digits(s, i + 1, 2, mm)) return std::nullopt;
          i += 3;
        }
        if (mm > 59 || hh > 14 || (hh == 14 && mm != 0)) return std::nullopt;
        const int total = hh * 60 + mm;
        offset = c == '-' ? -total : total;
      } else {
        return std::nullopt;
      }
    }
    if (i != s.size()) return std::nullopt;
  }
  // Still empty for a bare date as well as for a time without Z or a numeric offset.
  if (!offset) {
    // Check the calendar first so that mktime never normalises an impossible date.
    if (!FromParts(p, 0)) return std::nullopt;
    offset = LocalOffsetMinutes(p);
  }
  // Range checks for texts with an explicit offset happen here, and a local time can still be
  // refused once its real offset is applied.
  return FromParts(p, *offset);
}

}  // namespace Halvorn::Contracts
