#pragma once
// Round-trip statistics over a list of reply times.

#include <optional>
#include <ostream>
#include <span>
#include <string>

namespace Halvorn::Client::Util {

// Minimum, mean, 95th percentile, maximum and jitter of round-trip samples, in
// milliseconds, each rounded to 2 decimals with ties to even.
struct RttStats {
  double Min = 0;
  double Avg = 0;
  double P95 = 0;
  double Max = 0;
  // Mean absolute difference of consecutive samples in arrival order;
  // absent with fewer than two samples.
  std::optional<double> Jitter;

  // The samples in the order they arrived; none for an empty list. Samples
  // that are not finite numbers are left out.
  static std::optional<RttStats> From(std::span<const double> samples);

  bool operator==(const RttStats&) const = default;

  // "RttStats { Min = 10, Avg = 20, P95 = 30, Max = 30, Jitter = 10 }"
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const RttStats& stats);

// Rounds to 2 decimals: times 100, nearest whole number with ties to the even
// one, divided by 100. Magnitudes of 1e16 and more are returned unchanged
// (they have no fractional digits left to round), as are NaN and infinities.
double RoundTo2Decimals(double value);

// The shortest text that reads back to the same double, with "." as the
// decimal point and an exponent ("1E+16", "1E-05") only for very large or very
// small magnitudes. Used by the text forms of records.
std::string ShortestText(double value);

}  // namespace Halvorn::Client::Util
