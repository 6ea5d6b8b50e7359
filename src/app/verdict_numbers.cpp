#include "app/verdict_numbers.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace Halvorn::Client::Verdicts {

namespace {

// Adds one to the decimal digit string (no sign, no point); may grow by one digit.
void IncrementDigits(std::string& digits) {
  for (std::size_t i = digits.size(); i-- > 0;) {
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  digits.insert(digits.begin(), '1');
}

}  // namespace

std::string FormatNumber(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (decimals < 0) decimals = 0;

  // 15 significant digits in scientific form: d.dddddddddddddde[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const auto ePos = sci.find('e');
  std::string mantissa;
  for (char c : sci.substr(0, ePos))
    if (c != '.') mantissa.push_back(c);
  int exponent = 0;
  std::from_chars(sci.data() + ePos + 1 + (sci[ePos + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  // mantissa holds digits d0 d1 ... d14 with value d0.d1...d14 * 10^exponent.
  // The integer part has (exponent + 1) digits; pad so that we can index freely.
  int intDigits = exponent + 1;
  std::string digits = mantissa;
  if (intDigits <= 0) {
    digits.insert(0, static_cast<std::size_t>(1 - intDigits), '0');
    intDigits = 1;
  }
  const std::size_t keep = static_cast<std::size_t>(intDigits + decimals);
  if (digits.size() < keep + 1) digits.append(keep + 1 - digits.size(), '0');

  const bool roundUp = digits[keep] >= '5';
  digits.resize(keep);
  if (roundUp) {
    const std::size_t before = digits.size();
    IncrementDigits(digits);
    if (digits.size() > before) ++intDigits;
  }

  std::string intPart = digits.substr(0, static_cast<std::size_t>(intDigits));
  std::string fracPart = digits.substr(static_cast<std::size_t>(intDigits));
  while (!fracPart.empty() && fracPart.back() == '0') fracPart.pop_back();
  const auto firstNonZero = intPart.find_first_not_of('0');
  intPart = firstNonZero == std::string::npos ? "0" : intPart.substr(firstNonZero);

  std::string out;
  const bool isZero = intPart == "0" && fracPart.empty();
  if (std::signbit(value) && !isZero) out.push_back('-');
  out += intPart;
  if (!fracPart.empty()) {
    out.push_back('.');
    out += fracPart;
  }
  return out;
}

std::string FormatNumber(const std::optional<double>& value, int decimals) {
  return value ? FormatNumber(*value, decimals) : std::string();
}

}  // namespace Halvorn::Client::Verdicts
