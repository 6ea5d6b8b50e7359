#include "monitor/monitor_math.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "parsing/patterns.h"
#include "util/rtt_stats.h"
#include "util/stopwatch.h"

namespace Halvorn::Client::Monitoring::MonitorMath {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as a 32-bit signed value; nothing when it does not fit.
std::optional<int32_t> ToInt32(std::string_view digits) {
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::optional<std::chrono::seconds> InRange(int64_t seconds) {
  if (seconds < MinDuration.count() || seconds > MaxDuration.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string_view s = lower;

  bool allDigits = true;
  for (char c : s) allDigits = allDigits && IsDigit(c);
  if (allDigits) {
    // A plain number is minutes; one too large for 32 bits is out of range either way.
    auto minutes = ToInt32(s);
    if (!minutes) return std::nullopt;
    return InRange(int64_t{*minutes} * 60);
  }

  // Hours, minutes and seconds in that order, each part optional. The pattern's \d takes any
  // Unicode digit; a part in digits other than ASCII ones, or one too large for 32 bits, is
  // refused rather than read.
  auto match = Parsing::Patterns::Match(Parsing::Patterns::DurationRegex, s);
  if (!match) return std::nullopt;
  int64_t total = 0;
  constexpr std::pair<std::string_view, int64_t> Parts[] = {{"h", 3600}, {"m", 60}, {"s", 1}};
  for (auto [name, factor] : Parts) {
    auto digits = match->Group(name);
    if (!digits) continue;
    auto number = ToInt32(*digits);
    if (!number) return std::nullopt;
    total += int64_t{*number} * factor;
  }
  return InRange(total);
}

std::int32_t BucketSize(std::chrono::duration<double> duration) {
  constexpr std::int32_t Candidates[] = {10, 15, 20, 30, 60, 90, 120, 180, 300, 600};
  const double seconds = duration.count();
  for (std::int32_t s : Candidates)
    if (std::ceil(seconds / s) <= static_cast<double>(MaxBuckets)) return s;
  return 600;
}

std::vector<Contracts::MonitorBucket> BuildBuckets(const Contracts::Instant& start, const Contracts::Instant& end,
                                                   std::int32_t intervalMs, std::int32_t bucketSeconds,
                                                   std::span<const SeriesData> series) {
  const std::int64_t interval = std::max<std::int32_t>(intervalMs, 1);
  const std::int64_t length = std::max<std::int32_t>(bucketSeconds, 1);
  const double span = std::chrono::duration<double>(end - start).count();
  // Never more buckets than a day of the shortest length could need, whatever the instants.
  const double wanted = std::ceil(span / static_cast<double>(length));
  const auto count = static_cast<std::int64_t>(std::clamp(wanted, 1.0, 1'000'000.0));
  // Sample number n belongs to bucket l when ceil(l b 1000 / i) <= n < ceil((l + 1) b 1000 / i).
  auto firstSample = [&](std::int64_t l) { return (l * length * 1000 + interval - 1) / interval; };

  std::vector<Contracts::MonitorBucket> buckets;
  buckets.reserve(static_cast<std::size_t>(count));
  for (std::int64_t l = 0; l < count; ++l) {
    Contracts::MonitorBucket bucket;
    bucket.StartUtc = start + std::chrono::seconds(l * length);
    const std::int64_t first = firstSample(l), last = firstSample(l + 1);
    for (const SeriesData& s : series) {
      Contracts::MonitorCell cell;
      double sum = 0, max = 0;
      for (std::int64_t i = first; i < last && i < s.Sent; ++i) {
        ++cell.Sent;
        if (auto ms = s.Replies.Find(static_cast<std::int32_t>(i))) {
          sum += *ms;
          max = cell.Received == 0 ? *ms : std::max(max, *ms);
          ++cell.Received;
        }
      }
      if (cell.Received > 0) {
        cell.RttAvgMs = Util::RoundHalfEven(sum / cell.Received, 2);
        cell.RttMaxMs = Util::RoundHalfEven(max, 2);
      }
      bucket.Cells->push_back(std::move(cell));
    }
    buckets.push_back(std::move(bucket));
  }
  return buckets;
}

std::vector<LossRun> LossRuns(const Contracts::Instant& start, std::int32_t intervalMs, const SeriesData& series) {
  std::vector<LossRun> runs;
  const auto at = [&](std::int64_t sample) { return start + std::chrono::milliseconds(sample * intervalMs); };
  std::optional<std::int64_t> open;
  // Sample Sent counts as answered, so a run at the end of the series is closed there.
  for (std::int64_t i = 0; i <= series.Sent; ++i) {
    const bool answered = i == series.Sent || series.Replies.Contains(static_cast<std::int32_t>(i));
    if (!answered) {
      if (!open) open = i;
      continue;
    }
    if (open) {
      if (i - *open >= 3) runs.push_back({at(*open), at(i)});
      open.reset();
    }
  }
  return runs;
}

std::string Scope(const std::vector<std::string>& labels) {
  auto has = [&](std::string_view label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  if (has("gateway")) return "lan";
  if (has("zelvra-edge") && has("public")) return "upstream";
  return "partial";
}

std::vector<Contracts::MonitorOutage> MergeOutages(const Contracts::Instant& start, std::int32_t intervalMs,
                                                   std::span<const Contracts::MonitorTarget> targets,
                                                   std::span<const SeriesData> series) {
  struct Entry {
    std::string Label;
    LossRun Run;
  };
  std::vector<Entry> entries;
  const std::size_t n = std::min(targets.size(), series.size());
  for (std::size_t i = 0; i < n; ++i)
    for (LossRun& run : LossRuns(start, intervalMs, series[i]))
      entries.push_back({targets[i].Label.value_or(""), run});
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.Run.Start < b.Run.Start; });

  std::vector<Contracts::MonitorOutage> outages;
  for (Entry& e : entries) {
    if (!outages.empty() && outages.back().EndUtc >= e.Run.Start) {
      Contracts::MonitorOutage& current = outages.back();
      if (e.Run.End > current.EndUtc) current.EndUtc = e.Run.End;
      auto& labels = *current.Targets;
      if (std::find(labels.begin(), labels.end(), std::optional<std::string>(e.Label)) == labels.end())
        labels.emplace_back(e.Label);
      continue;
    }
    Contracts::MonitorOutage outage;
    outage.StartUtc = e.Run.Start;
    outage.EndUtc = e.Run.End;
    outage.Targets->emplace_back(e.Label);
    outages.push_back(std::move(outage));
  }
  for (auto& o : outages) o.Scope = Scope(Contracts::PresentValues(o.Targets));
  return outages;
}

}  // namespace Halvorn::Client::Monitoring::MonitorMath

namespace Halvorn::Client::Monitoring {

namespace {
constexpr double NoAnswer = std::numeric_limits<double>::quiet_NaN();
}

ReplyTimes::ReplyTimes(std::initializer_list<std::pair<std::int32_t, double>> entries) {
  for (auto [sample, ms] : entries) Set(sample, ms);
}

void ReplyTimes::Set(std::int32_t sample, double ms) {
  if (sample < 0 || !std::isfinite(ms)) return;
  const auto index = static_cast<std::size_t>(sample);
  if (index >= times_.size()) times_.resize(index + 1, NoAnswer);
  times_[index] = ms;
}

bool ReplyTimes::Contains(std::int32_t sample) const {
  return sample >= 0 && static_cast<std::size_t>(sample) < times_.size() &&
         !std::isnan(times_[static_cast<std::size_t>(sample)]);
}

std::optional<double> ReplyTimes::Find(std::int32_t sample) const {
  if (!Contains(sample)) return std::nullopt;
  return times_[static_cast<std::size_t>(sample)];
}

std::int32_t ReplyTimes::CountBelow(std::int32_t limit) const {
  const std::size_t end = std::min<std::size_t>(times_.size(), static_cast<std::size_t>(std::max(limit, 0)));
  return static_cast<std::int32_t>(
      std::count_if(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(end), [](double v) { return !std::isnan(v); }));
}

ReplyTimes ReplyTimes::Prefix(std::int32_t limit) const {
  ReplyTimes copy;
  const std::size_t end = std::min<std::size_t>(times_.size(), static_cast<std::size_t>(std::max(limit, 0)));
  copy.times_.assign(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(end));
  return copy;
}

bool operator==(const ReplyTimes& a, const ReplyTimes& b) {
  const std::size_t n = std::max(a.times_.size(), b.times_.size());
  for (std::size_t i = 0; i < n; ++i) {
    const auto sample = static_cast<std::int32_t>(i);
    if (a.Find(sample) != b.Find(sample)) return false;
  }
  return true;
}

std::string ReplyTimes::ToString() const {
  std::string out = "{";
  bool first = true;
  for (std::size_t i = 0; i < times_.size(); ++i) {
    if (std::isnan(times_[i])) continue;
    out += first ? " " : ", ";
    out += std::to_string(i) + ": " + Util::ShortestText(times_[i]);
    first = false;
  }
  out += first ? "}" : " }";
  return out;
}

std::string SeriesData::ToString() const {
  return "SeriesData { Sent = " + std::to_string(Sent) + ", Replies = " + Replies.ToString() + " }";
}

std::ostream& operator<<(std::ostream& os, const SeriesData& series) { return os << series.ToString(); }

}  // namespace Halvorn::Client::Monitoring
