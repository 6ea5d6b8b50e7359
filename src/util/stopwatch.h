#pragma once
// Monotonic elapsed time, reported in milliseconds rounded to 1 decimal (halves to even).
#include <chrono>
#include <memory>

#include "util/clock.h"

namespace Halvorn::Client::Util {

class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  // On the steady clock.
  Stopwatch() : start_(Clock::now()) {}
  // On `clock` (a test's virtual clock).
  explicit Stopwatch(std::shared_ptr<const Util::Clock> clock) : clock_(std::move(clock)), start_(Read()) {}
  static Stopwatch StartNew() { return Stopwatch(); }
  static Stopwatch StartNew(std::shared_ptr<const Util::Clock> clock) { return Stopwatch(std::move(clock)); }

  void Restart() { start_ = Read(); }
  Clock::duration Elapsed() const { return Read() - start_; }
  // Unrounded milliseconds.
  double ElapsedMilliseconds() const { return std::chrono::duration<double, std::milli>(Elapsed()).count(); }

 private:
  Clock::time_point Read() const { return clock_ ? clock_->Now() : Clock::now(); }

  std::shared_ptr<const Util::Clock> clock_;
  Clock::time_point start_;
};

// Rounds to `decimals` places with halves to the even neighbour, the way the report's
// stored measurements are rounded (the value is scaled, rounded to even, and scaled back).
double RoundHalfEven(double value, int decimals);

// A duration in milliseconds rounded to 1 decimal, halves to even.
double ToElapsedMs(std::chrono::nanoseconds elapsed);

// The stopwatch's reading in milliseconds rounded to 1 decimal, halves to even.
double ElapsedMs(const Stopwatch& stopwatch);

}  // namespace Halvorn::Client::Util
