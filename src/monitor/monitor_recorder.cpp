/*
 * Counts the echoes due from elapsed time and keeps reply times by sample number, so a due sample
 * without a reply reads as lost. Tick counts only after MarkStarted; MarkNotStarted and Close are
 * final. SampleForSequence supplies the number Record takes.
 */
#include "monitor/monitor_recorder.h"

#include <algorithm>
#include <cmath>

namespace Halvorn::Client::Monitoring {

Recorder::Recorder(std::int32_t capacity) : capacity_(std::max(capacity, 0)) {
  replies_.Reserve(static_cast<std::size_t>(capacity_));
}

void Recorder::MarkStarted(Platform::Clock::TimePoint at) {
  if (!notStarted_ && !started_) started_ = at;
}

void Recorder::MarkNotStarted() {
  notStarted_ = true;
  // Takes back an earlier start, so Tick stays idle from here on.
  started_.reset();
  sent_ = 0;
}

std::optional<Platform::Clock::TimePoint> Recorder::StartedAt() const { return started_; }

void Recorder::Record(std::int32_t sample, double ms) {
  if (sample < 0 || sample >= capacity_) return;
  if (closed_ || notStarted_) return;
  replies_.Set(sample, ms);
}

void Recorder::Tick(Platform::Clock::TimePoint now) {
  if (!started_ || notStarted_ || closed_) return;
  // Floor rounds down: 2.4 s gives 2, so 3 are due, while -0.5 s gives -1, so none are.
  const auto whole = std::chrono::floor<std::chrono::seconds>(now - *started_).count();
  const auto due = std::clamp<std::int64_t>(whole + 1, 0, capacity_);
  sent_ = static_cast<std::int32_t>(due);
}

SeriesData Recorder::Snapshot(std::int32_t settled, bool withTimes) const {
  SeriesData s;
  s.Sent = std::max(0, std::min(settled, Sent()));
  s.Replies = replies_.Prefix(s.Sent, withTimes);
  return s;
}

void Recorder::Close() { closed_ = true; }

std::optional<std::int32_t> SampleForSequence(std::int64_t sequence, double expected) {
  constexpr std::int64_t Wrap = 65536;
  if (sequence < 0 || !std::isfinite(expected)) return std::nullopt;
  // Sequence 5 with 65540.2 expected gives k = 1, hence sample 65541.
  const std::int64_t low = sequence % Wrap;
  // The candidates are low + k * 65536; take the k nearest to the expected number.
  const double k = std::round((expected - static_cast<double>(low)) / static_cast<double>(Wrap));
  // Bounds k before the cast, which is undefined for a double outside the integer's range.
  if (std::fabs(k) > 1e6) return std::nullopt;
  std::int64_t sample = low + static_cast<std::int64_t>(k) * Wrap;
  if (sample < 0) sample += Wrap;
  if (sample > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(sample);
}

}  // namespace Halvorn::Client::Monitoring
