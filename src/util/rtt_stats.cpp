/*
 * Condenses round-trip samples into rounded summary figures and prints them. From drops non-finite
 * samples, then works on two copies: arrival order for jitter and average, sorted order for
 * minimum, maximum and percentile. ToString prints each figure through ShortestText, which lays
 * out the shortest round-trip digits itself.
 */
#include "util/rtt_stats.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace Halvorn::Client::Util {

double RoundTo2Decimals(double value) {
  // From 1e16 up a double has no fractional part left to round, and scaling a huge one could
  // overflow.
  if (!std::isfinite(value) || std::fabs(value) >= 1e16) return value;
  const double scaled = value * 100.0;
  // Done by hand so the result does not depend on the floating-point
  // rounding mode that happens to be set.
  const double down = std::floor(scaled);
  const double fraction = scaled - down;
  double whole = down;
  if (fraction > 0.5) {
    whole = down + 1.0;
  } else if (fraction == 0.5) {
    // Ties go to the even neighbour: 0.125 scales to 12.5 and gives 0.12, while 0.375 scales to
    // 37.5 and gives 0.38.
    whole = std::fmod(down, 2.0) == 0.0 ? down : down + 1.0;
  }
  return whole / 100.0;
}

std::optional<RttStats> RttStats::From(std::span<const double> input) {
  // A NaN would break the sort's ordering and poison every value; no reader
  // of tool output produces one, but a caller's arithmetic might.
  std::vector<double> samples;
  samples.reserve(input.size());
  for (double s : input)
    if (std::isfinite(s)) samples.push_back(s);
  if (samples.empty()) return std::nullopt;
  std::vector<double> sorted(samples);
  std::sort(sorted.begin(), sorted.end());
  const auto n = sorted.size();

  // Nearest rank as a zero-based index: 30 samples give ceil(28.5) - 1 = 28, the second largest;
  // 10 samples give 9, the largest.
  const double position = std::ceil(static_cast<double>(n) * 0.95) - 1.0;
  const double clamped = std::clamp(position, 0.0, static_cast<double>(n - 1));
  const auto k = static_cast<std::size_t>(clamped);

  RttStats stats;
  // A single sample has no neighbour to differ from, and n - 1 would divide by zero.
  if (n >= 2) {
    double sum = 0;
    // Needs arrival order, not the sorted copy: 10, 14, 12 gives (4 + 2) / 2 = 3.
    for (std::size_t i = 1; i < n; ++i) sum += std::fabs(samples[i] - samples[i - 1]);
    stats.Jitter = RoundTo2Decimals(sum / static_cast<double>(n - 1));
  }
  double total = 0;
  for (double s : samples) total += s;
  stats.Min = RoundTo2Decimals(sorted.front());
  stats.Max = RoundTo2Decimals(sorted.back());
  stats.P95 = RoundTo2Decimals(sorted[k]);
  stats.Avg = RoundTo2Decimals(total / static_cast<double>(n));
  return stats;
}

std::string ShortestText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e(+|-)xx
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string sci(buf, end);
  const bool negative = sci.front() == '-';
  if (negative) sci.erase(0, 1);
  const auto e = sci.find('e');
  std::string digits = sci.substr(0, e);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  const int exponent = std::atoi(sci.c_str() + e + 1);

  std::string out = negative ? "-" : "";
  // Plain notation covers exponents -4 to 14: 0.0001 stays as it is, 0.00001 becomes 1E-05 and
  // 1e15 becomes 1E+15.
  if (exponent >= 15 || exponent < -4) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exponent < 0 ? "E-" : "E+";
    const int magnitude = std::abs(exponent);
    if (magnitude < 10) out += '0';
    out += std::to_string(magnitude);
    return out;
  }
  if (exponent < 0) {
    out += "0.";
    // 0.05 has digit 5 and exponent -2, so one zero goes in between.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return out;
  }
  const auto intDigits = static_cast<std::size_t>(exponent) + 1;
  // 1500 has digits 15 and exponent 3, so two zeros fill up the four integer places; 12.34 is
  // split after two digits instead.
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
  return out;
}

std::string RttStats::ToString() const {
  std::string s = "RttStats { Min = " + ShortestText(Min) + ", Avg = " + ShortestText(Avg) +
                  ", P95 = " + ShortestText(P95) + ", Max = " + ShortestText(Max) + ", Jitter = ";
  // Without jitter the field stays, with nothing after its equals sign.
  if (Jitter) s += ShortestText(*Jitter);
  s += " }";
  return s;
}

std::ostream& operator<<(std::ostream& os, const RttStats& stats) { return os << stats.ToString(); }

}  // namespace Halvorn::Client::Util
