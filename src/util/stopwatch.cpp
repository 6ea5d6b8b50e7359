/*
 * Rounds measured durations to a fixed number of decimals, halves to even.
 */
#include "util/stopwatch.h"

#include <cfenv>
#include <cmath>

namespace Halvorn::Client::Util {

double RoundHalfEven(double value, int decimals) {
  // From 1e16 on, neighbouring doubles are at least 2 apart, so no decimals are left to round.
  if (!std::isfinite(value) || std::fabs(value) >= 1e16) return value;
  double scale = std::pow(10.0, decimals);
  double scaled = value * scale;
  // nearbyint rounds halves to even in the default rounding mode; keep it explicit.
  int previous = std::fegetround();
  std::fesetround(FE_TONEAREST);
  double rounded = std::nearbyint(scaled);
  std::fesetround(previous);
  return rounded / scale;
}

double ToElapsedMs(std::chrono::nanoseconds elapsed) {
  // 1,250,000 ns is 1.25 ms, which gives 1.2, the even neighbour.
  double ms = static_cast<double>(elapsed.count()) / 1e6;
  return RoundHalfEven(ms, 1);
}

double ElapsedMs(const Stopwatch& stopwatch) {
  return ToElapsedMs(std::chrono::duration_cast<std::chrono::nanoseconds>(stopwatch.Elapsed()));
}

}  // namespace Halvorn::Client::Util
