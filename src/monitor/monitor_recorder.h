#pragma once
// What one watched target has answered so far, and how many echoes are due.
//
// A pinger fills the replies; the watch brings the due count up to date from the time since
// the pinger started wherever it reads it (each status refresh, the end of the watch), then
// takes a snapshot. Used on the loop only, as the pinger and the watch both run there.
#include <chrono>
#include <cstdint>
#include <optional>

#include "monitor/monitor_math.h"
#include "platform/clock.h"

namespace Halvorn::Client::Monitoring {

class Recorder {
 public:
  // `capacity`: samples beyond it are never kept (the watch's length plus a margin).
  explicit Recorder(std::int32_t capacity);

  // The pinger is running from `at` on: sample 0 is due at once, then one per second.
  void MarkStarted(Platform::Clock::TimePoint at);
  // Nothing could be started: the target records nothing, now or later.
  void MarkNotStarted();
  std::optional<Platform::Clock::TimePoint> StartedAt() const;

  // The answer to sample `sample` (a later one replaces it).
  void Record(std::int32_t sample, double ms);
  // The due count at `now`: the whole seconds since the start plus 1; nothing before the
  // start.
  void Tick(Platform::Clock::TimePoint now);
  std::int32_t Sent() const { return sent_; }

  // Sent = the smaller of `settled` and the due count; the replies below it, copied (the
  // status line needs only which were answered, not their times).
  SeriesData Snapshot(std::int32_t settled, bool withTimes = true) const;
  // After the watch: late answers of abandoned work are dropped.
  void Close();

  std::int32_t Capacity() const { return capacity_; }

 private:
  const std::int32_t capacity_;
  ReplyTimes replies_;
  std::optional<Platform::Clock::TimePoint> started_;
  bool notStarted_ = false;
  bool closed_ = false;
  std::int32_t sent_ = 0;
};

// The sample number of a reply whose 16-bit sequence number is `sequence`, as seen when
// about `expected` samples (fractional) had been sent: the number with those low 16 bits
// that lies nearest to it. The tools' sequence numbers wrap after 65,536 echoes (about 18 h
// at one a second); nothing when no such number is 0 or more.
std::optional<std::int32_t> SampleForSequence(std::int64_t sequence, double expected);

}  // namespace Halvorn::Client::Monitoring
