#pragma once
// The report's time stamp: a calendar date and time of day (100 ns resolution) together with
// its offset from UTC in whole minutes. The date and time are the ones at that offset; nothing
// is converted when the instant is written.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halvorn::Contracts {

// 100 ns ticks, the resolution the report keeps.
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

struct CalendarParts {
  int Year = 1;
  int Month = 1;
  int Day = 1;
  int Hour = 0;
  int Minute = 0;
  int Second = 0;
  std::int64_t FractionTicks = 0;  // 0 .. 9,999,999
};

class Instant {
 public:
  static constexpr std::int64_t TicksPerSecond = 10'000'000;
  static constexpr int MaxOffsetMinutes = 14 * 60;

  // 0001-01-01T00:00:00+00:00, the instant nobody set.
  constexpr Instant() = default;

  // A date and time at the given offset; empty when the date or time does not exist, the
  // offset is beyond +-14:00, or the moment falls outside years 1..9999 in UTC.
  static std::optional<Instant> FromParts(const CalendarParts& parts, int offsetMinutes = 0);
  static std::optional<Instant> FromParts(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                                          std::int64_t fractionTicks = 0, int offsetMinutes = 0);

  // A moment of the system clock, shown at the given offset (UTC by default).
  static Instant FromTimePoint(std::chrono::system_clock::time_point moment, int offsetMinutes = 0);
  // The same for whole seconds, which reach every year of the calendar (the system clock's
  // nanoseconds end in 2262). Clamped to the representable range like the above.
  static Instant FromTimePoint(std::chrono::sys_seconds moment, int offsetMinutes = 0);
  static Instant UtcNow();

  // The UTC moment.
  std::chrono::system_clock::time_point ToTimePoint() const;
  // The same moment shown at another offset.
  Instant ToOffset(int offsetMinutes) const;

  CalendarParts Parts() const;                             // the date and time at the instant's own offset
  std::int64_t LocalTicks() const { return localTicks_; }  // since 0001-01-01T00:00 at the offset
  std::int64_t UtcTicks() const { return localTicks_ - std::int64_t{offsetMinutes_} * 60 * TicksPerSecond; }
  int OffsetMinutes() const { return offsetMinutes_; }

  // Shifts the moment, keeping the offset. Clamped to the representable range.
  Instant operator+(Ticks delta) const;
  Instant operator-(Ticks delta) const { return *this + (-delta); }
  template <class Rep, class Period>
  Instant operator+(std::chrono::duration<Rep, Period> delta) const {
    return *this + std::chrono::duration_cast<Ticks>(delta);
  }
  // Time between two moments (offsets do not matter).
  friend Ticks operator-(const Instant& a, const Instant& b) { return Ticks{a.UtcTicks() - b.UtcTicks()}; }

  // Same representation: same date, time and offset.
  friend bool operator==(const Instant&, const Instant&) = default;
  // Same moment, whatever the offsets.
  bool SameMoment(const Instant& other) const { return UtcTicks() == other.UtcTicks(); }
  // Ordered by moment; equal moments by offset, so the order agrees with ==.
  friend std::strong_ordering operator<=>(const Instant& a, const Instant& b) {
    if (auto c = a.UtcTicks() <=> b.UtcTicks(); c != 0) return c;
    return a.offsetMinutes_ <=> b.offsetMinutes_;
  }

  // ISO 8601 text: yyyy-MM-ddTHH:mm:ss[.fffffff]+hh:mm, fraction trimmed of trailing zeros.
  std::string Format() const;
  void AppendTo(std::string& out) const;

  // Accepts yyyy-MM-dd, or the date, "T" and HH:mm, HH:mm:ss or HH:mm:ss.f (1 to 16 fraction
  // digits, the first seven count), optionally followed by "Z" or +hh or +hh:mm (at most
  // 14:00). A text without an offset is local time with the computer's offset at that time.
  // Empty for any other text or for a date or time that does not exist.
  static std::optional<Instant> Parse(std::string_view text);

 private:
  static Instant FromUtcTicks(std::int64_t utcTicks, int offsetMinutes);

  constexpr Instant(std::int64_t localTicks, int offsetMinutes)
      : localTicks_(localTicks), offsetMinutes_(static_cast<std::int16_t>(offsetMinutes)) {}

  std::int64_t localTicks_ = 0;
  std::int16_t offsetMinutes_ = 0;
};

}  // namespace Halvorn::Contracts
