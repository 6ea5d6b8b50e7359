#include "monitor/monitor_math.h"

#include <charconv>
#include <cstdint>
#include <string>

namespace Halvorn::Client::Monitoring::MonitorMath {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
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
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view s = lower;

  bool allDigits = true;
  for (char c : s) allDigits = allDigits && IsDigit(c);
  if (allDigits) {
    // A plain number is minutes; one too large for 32 bits is out of range either way.
    auto minutes = ToInt32(s);
    if (!minutes) return std::nullopt;
    return InRange(int64_t{*minutes} * 60);
  }

  // ^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$ with every number fitting 32 bits. Any character
  // outside ASCII either fails that grammar or is a non-ASCII digit, which is refused too.
  constexpr std::string_view Units = "hms";
  constexpr int64_t Factors[] = {3600, 60, 1};
  int64_t total = 0;
  std::size_t nextUnit = 0;  // units must come in the order h, m, s
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t start = pos;
    while (pos < s.size() && IsDigit(s[pos])) ++pos;
    if (pos == start || pos == s.size()) return std::nullopt;
    auto unit = Units.find(s[pos], nextUnit);
    if (unit == std::string_view::npos) return std::nullopt;
    auto number = ToInt32(s.substr(start, pos - start));
    if (!number) return std::nullopt;
    total += int64_t{*number} * Factors[unit];
    nextUnit = unit + 1;
    ++pos;
  }
  return InRange(total);
}

}  // namespace Halvorn::Client::Monitoring::MonitorMath
