#include "monitor/monitor_math.h"

#include <charconv>
#include <cstdint>
#include <string>
#include <utility>

#include "parsing/patterns.h"
#include "util/text.h"

namespace Halvorn::Client::Monitoring::MonitorMath {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as a 32-bit signed value; nothing when it does not fit.
std::optional<int32_t> ToInt32(std::string_view digits) {
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> InRange(int64_t seconds) {
  if (seconds < MinDuration.count() || seconds > MaxDuration.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  text = Util::TrimAscii(text);
  if (text.empty()) return std::nullopt;

  std::string lower = Util::AsciiLower(text);
  std::string_view s = lower;

  bool allDigits = true;
  for (char c : s) allDigits = allDigits && IsDigit(c);
  if (allDigits) {
    // A plain number is minutes; one too large for 32 bits is out of range either way.
    auto minutes = ToInt32(s);
    if (!minutes) return std::nullopt;
    return InRange(int64_t{*minutes} * 60);
  }

  // Hours, minutes and seconds in that order, each part optional. The pattern's \d takes any
  // Unicode digit; a part in digits other than ASCII ones, or one too large for 32 bits, is
  // refused rather than read.
  auto match = Parsing::Patterns::Match(Parsing::Patterns::DurationRegex, s);
  if (!match) return std::nullopt;
  int64_t total = 0;
  constexpr std::pair<std::string_view, int64_t> Parts[] = {{"h", 3600}, {"m", 60}, {"s", 1}};
  for (auto [name, factor] : Parts) {
    auto digits = match->Group(name);
    if (!digits) continue;
    auto number = ToInt32(*digits);
    if (!number) return std::nullopt;
    total += int64_t{*number} * factor;
  }
  return InRange(total);
}

}  // namespace Halvorn::Client::Monitoring::MonitorMath
