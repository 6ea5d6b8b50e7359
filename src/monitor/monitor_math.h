#pragma once
// Arithmetic of monitor mode: the --monitor grammar, and the sample series of a watch cut
// into buckets and cells, loss runs and outages with their scope. Pure functions.
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "contract/instant.h"
#include "contract/monitor_records.h"

namespace Halvorn::Client::Monitoring {

// Round-trip times in milliseconds by sample number, kept densely (a day of samples is a
// flat array and a bitmap of the answered ones, not a tree). A sample without a time was not
// answered. A copy without times (for the status line) still knows which were answered.
class ReplyTimes {
 public:
  ReplyTimes() = default;
  ReplyTimes(std::initializer_list<std::pair<std::int32_t, double>> entries);

  // A later time for the same sample replaces the earlier one. Negative numbers and
  // non-finite times are ignored.
  void Set(std::int32_t sample, double ms);
  bool Contains(std::int32_t sample) const;
  // The time, when answered and kept.
  std::optional<double> Find(std::int32_t sample) const;
  // The answered samples below `limit`.
  std::int32_t CountBelow(std::int32_t limit) const;
  // The first answered (or lost) sample from `from` on that is below `limit`; else `limit`.
  std::int32_t NextAnswered(std::int32_t from, std::int32_t limit) const;
  std::int32_t NextLost(std::int32_t from, std::int32_t limit) const;
  void Reserve(std::size_t samples);
  // A copy of the samples below `limit` only, with or without their times.
  ReplyTimes Prefix(std::int32_t limit, bool withTimes = true) const;

  friend bool operator==(const ReplyTimes& a, const ReplyTimes& b);
  // "{ 0: 12.5, 2: 13 }"
  std::string ToString() const;

 private:
  std::int32_t Next(std::int32_t from, std::int32_t limit, bool answered) const;

  std::vector<std::uint64_t> answered_;  // bit i: sample i was answered
  std::vector<double> times_;            // NaN where no answer came; may be empty in a copy
  std::int32_t extent_ = 0;              // one past the highest sample that may be answered
};

// The samples of one target: numbers 0 to Sent - 1 count; Replies beyond them are ignored.
struct SeriesData {
  std::int32_t Sent = 0;
  ReplyTimes Replies;

  bool operator==(const SeriesData&) const = default;
  // "SeriesData { Sent = 3, Replies = { 0: 12.5 } }"
  std::string ToString() const;
};
std::ostream& operator<<(std::ostream& os, const SeriesData& series);

// One run of lost samples: from the first lost sample's time to the next answered one's.
struct LossRun {
  Contracts::Instant Start;
  Contracts::Instant End;
  bool operator==(const LossRun&) const = default;
};

namespace MonitorMath {

inline constexpr std::chrono::seconds MinDuration{10};
inline constexpr std::chrono::seconds MaxDuration{24 * 3600};
// At most this many buckets while a candidate length allows it.
inline constexpr std::int64_t MaxBuckets = 720;

// The --monitor value: a plain number of minutes, or [N h][N m][N s] in that order
// (after trimming and lower-casing), from 10 s to 24 h inclusive; nothing otherwise.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// The first of 10, 15, 20, 30, 60, 90, 120, 180, 300, 600 s that cuts `duration` into at
// most 720 buckets; 600 when none does.
std::int32_t BucketSize(std::chrono::duration<double> duration);

// Consecutive buckets from `start` covering `start`..`end` (at least one), each with one
// cell per series in list order.
std::vector<Contracts::MonitorBucket> BuildBuckets(const Contracts::Instant& start, const Contracts::Instant& end,
                                                   std::int32_t intervalMs, std::int32_t bucketSeconds,
                                                   std::span<const SeriesData> series);

// The runs of three or more lost samples of one series.
std::vector<LossRun> LossRuns(const Contracts::Instant& start, std::int32_t intervalMs, const SeriesData& series);

// The loss runs of all targets merged into outages (runs that overlap or touch join), each
// with its scope. `targets` and `series` are parallel.
std::vector<Contracts::MonitorOutage> MergeOutages(const Contracts::Instant& start, std::int32_t intervalMs,
                                                   std::span<const Contracts::MonitorTarget> targets,
                                                   std::span<const SeriesData> series);

// How many outages MergeOutages would give, without building them (the status line).
std::size_t CountOutages(std::span<const SeriesData> series);

// "lan" with the gateway among the labels; "upstream" with both the check server and the
// public address; "partial" otherwise.
std::string Scope(const std::vector<std::string>& labels);

}  // namespace MonitorMath
}  // namespace Halvorn::Client::Monitoring
