/*
 * Converts text to numbers with std::from_chars, which ignores the locale, and accepts a result
 * only when the entire text was consumed. The two signed readers trim blanks and take the sign off
 * first, then require the rest to start like a number, so "+-5" is refused. The digits-only reader
 * does neither and checks each character instead.
 */
#include "parsing/number_text.h"

#include <charconv>
#include <cmath>
#include <system_error>

#include "util/text.h"

namespace Halvorn::Client::Parsing {

namespace {

// Splits off one leading sign; from_chars takes "-" but not "+".
std::string_view TakeSign(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  return text;
}

}  // namespace

std::optional<double> ReadInvariantDouble(std::string_view text) {
  bool negative = false;
  text = TakeSign(Util::TrimAscii(text), negative);
  // from_chars would also read "inf" and "nan"; only digits or a point may start a number.
  if (text.empty() || !((text.front() >= '0' && text.front() <= '9') || text.front() == '.')) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::general);
  // "1e999" fails through the error code, and "1.5x" because `ptr` stops before the end.
  if (ec != std::errc{} || ptr != end || !std::isfinite(value)) return std::nullopt;
  return negative ? -value : value;
}

std::optional<std::int32_t> ReadInvariantInt32(std::string_view text) {
  bool negative = false;
  text = TakeSign(Util::TrimAscii(text), negative);
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  // Read in 64 bits because the sign is applied afterwards: the magnitude of "-2147483648" does
  // not fit in 32 bits, yet the negated value does.
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

std::optional<std::int64_t> ReadDigitsInt64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // from_chars would accept a leading "-" for a signed type, so this loop has to refuse it.
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, value);
  // Digits alone can still be too large: "9223372036854775808" is one above the maximum and gives
  // none.
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

}  // namespace Halvorn::Client::Parsing
