#pragma once
// Monotonic elapsed time, reported in milliseconds rounded to 1 decimal (halves to even).
#include <chrono>

namespace Halvorn::Client::Util {

class Stopwatch {
 public:
  using Clock = std::chrono::steady_clock;

  Stopwatch() : start_(Clock::now()) {}
  static Stopwatch StartNew() { return Stopwatch(); }

  void Restart() { start_ = Clock::now(); }
  Clock::duration Elapsed() const { return Clock::now() - start_; }
  // Unrounded milliseconds.
  double ElapsedMilliseconds() const {
    return std::chrono::duration<double, std::milli>(Elapsed()).count();
  }

 private:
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
