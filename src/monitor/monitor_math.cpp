/*
 * Turns the sample series of a watch into buckets, loss runs and outages, and reads the watch's
 * length from text. The work is done on sample numbers, which become instants at the edge by
 * adding number times interval to the start. ForEachLossRun hops through the bitmap of ReplyTimes
 * to find the gaps, SortedRuns collects them over the targets, and Merge joins them. MergeOutages
 * and CountOutages both go through that one path, so the list and the count agree. Outside
 * ReplyTimes no state is kept between calls.
 */
#include "monitor/monitor_math.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "collectors/target_list.h"
#include "parsing/patterns.h"
#include "util/text.h"
#include "util/rtt_stats.h"
#include "util/stopwatch.h"

namespace Halvorn::Client::Monitoring::MonitorMath {
namespace {

// A plain comparison: a byte above 127 is simply no digit, where std::isdigit is undefined for a
// negative char.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of ASCII digits as a 32-bit signed value; nothing when it does not fit.
std::optional<int32_t> ToInt32(std::string_view digits) {
  int32_t value = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars stops at the first byte it cannot use, so the end pointer must be checked too: "1"
  // followed by a non-ASCII digit would otherwise read as 1.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return value;
}

// Takes 64 bits so that callers can multiply any 32-bit number by its factor first and have the
// product checked here without overflow.
std::optional<std::chrono::seconds> InRange(int64_t seconds) {
  if (seconds < MinDuration.count() || seconds > MaxDuration.count()) return std::nullopt;
  return std::chrono::seconds(seconds);
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
  text = Util::TrimAscii(text);
  if (text.empty()) return std::nullopt;

  std::string lower = Util::AsciiLower(text);
  std::string_view s = lower;

  // The text is not empty here, so true really means at least one digit. "90" takes this path and
  // gives 5400 s.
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
    // A part that is absent adds nothing. Hours 1 and minutes 30 add up to 3600 + 1800 = 5400 s.
    if (!digits) continue;
    auto number = ToInt32(*digits);
    if (!number) return std::nullopt;
    total += int64_t{*number} * factor;
  }
  // The limits apply to the sum, not to the parts: 0 minutes and 10 seconds pass, 5 seconds alone
  // do not.
  return InRange(total);
}

std::int32_t BucketSize(std::chrono::duration<double> duration) {
  constexpr std::int32_t Candidates[] = {10, 15, 20, 30, 60, 90, 120, 180, 300, 600};
  const double seconds = duration.count();
  // Ascending order makes the first hit the finest length. 7200 s fit 10 s buckets exactly (720);
  // 7201 s would need 721 and get 15 s; a full day gets 120 s.
  for (std::int32_t s : Candidates)
    if (std::ceil(seconds / s) <= static_cast<double>(MaxBuckets)) return s;
  return 600;
}

std::vector<Contracts::MonitorBucket> BuildBuckets(const Contracts::Instant& start, const Contracts::Instant& end,
                                                   std::int32_t intervalMs, std::int32_t bucketSeconds,
                                                   std::span<const SeriesData> series) {
  // At least 1 for both, since each is a divisor below.
  const std::int64_t interval = std::max<std::int32_t>(intervalMs, 1);
  const std::int64_t length = std::max<std::int32_t>(bucketSeconds, 1);
  const double span = std::chrono::duration<double>(end - start).count();
  // Never more buckets than a day of the shortest length could need, whatever the instants.
  const double wanted = std::ceil(span / static_cast<double>(length));
  // The clamp must come before the cast, as converting a double outside the integer's range is
  // undefined. An end at or before the start still gives one bucket.
  const auto count = static_cast<std::int64_t>(std::clamp(wanted, 1.0, 1'000'000.0));
  // Sample number n belongs to bucket l when ceil(l b 1000 / i) <= n < ceil((l + 1) b 1000 / i).
  auto firstSample = [&](std::int64_t l) { return (l * length * 1000 + interval - 1) / interval; };

  std::vector<Contracts::MonitorBucket> buckets;
  buckets.reserve(static_cast<std::size_t>(count));
  for (std::int64_t l = 0; l < count; ++l) {
    Contracts::MonitorBucket bucket;
    bucket.StartUtc = start + std::chrono::seconds(l * length);
    // Neighbours share a boundary, so no sample is counted twice or falls between them. With 10 s
    // buckets and an interval of 3000 ms, bucket 0 takes samples 0 to 3 (the last at 9 s) and
    // bucket 1 takes 4 to 6.
    const std::int64_t first = firstSample(l), last = firstSample(l + 1);
    for (const SeriesData& s : series) {
      Contracts::MonitorCell cell;
      double sum = 0, max = 0;
      // Samples from Sent on were not due yet and must not show as lost; a bucket past the series
      // keeps a cell with Sent 0.
      for (std::int64_t i = first; i < last && i < s.Sent; ++i) {
        ++cell.Sent;
        if (auto ms = s.Replies.Find(static_cast<std::int32_t>(i))) {
          sum += *ms;
          max = cell.Received == 0 ? *ms : std::max(max, *ms);
          ++cell.Received;
        }
      }
      // Without a reply the two times stay at their defaults, so a fully lost cell does not report
      // 0 ms. Rounding waits until here to keep it out of the sum.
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

namespace {

// A loss run as sample numbers [First, End) of one target.
struct SampleRun {
  std::int64_t First = 0, End = 0;
  std::size_t Target = 0;
};

// Calls `emit(first, end)` for each gap of at least three samples, in ascending order. With Sent
// 10 and answers at 0, 1, 5 and 8, the gap 2 to 4 is emitted as (2, 5), while 6 to 7 and 9 are too
// short.
template <class Emit>
void ForEachLossRun(const SeriesData& series, Emit emit) {
  // Sample Sent counts as answered, so a run at the end of the series is closed there.
  const std::int32_t sent = std::max(series.Sent, 0);
  for (std::int32_t i = 0; i < sent;) {
    const std::int32_t lost = series.Replies.NextLost(i, sent);
    if (lost >= sent) break;
    const std::int32_t answered = series.Replies.NextAnswered(lost, sent);
    if (answered - lost >= 3) emit(lost, answered);
    // `answered` is always above `lost`, so the loop moves forward.
    i = answered;
  }
}

// Every target's runs, earliest first. All targets share the start and the interval, so
// sample numbers order the runs as their instants would.
std::vector<SampleRun> SortedRuns(std::span<const SeriesData> series, std::size_t targets) {
  std::vector<SampleRun> runs;
  // Keeps r.Target a valid index into both lists even if their lengths differ.
  const std::size_t n = std::min(targets, series.size());
  for (std::size_t t = 0; t < n; ++t)
    ForEachLossRun(series[t], [&](std::int64_t first, std::int64_t end) { runs.push_back({first, end, t}); });
  // Stable, so runs that start on the same sample stay in target order, which fixes the order of
  // the labels in an outage.
  std::stable_sort(runs.begin(), runs.end(), [](const SampleRun& a, const SampleRun& b) { return a.First < b.First; });
  return runs;
}

// Walks the sorted runs: `join(run)` when a run starts no later than the end reached so far,
// else `open(run)`.
template <class Open, class Join>
void Merge(const std::vector<SampleRun>& runs, Open open, Join join) {
  // Comparing with one running end is enough only because the runs are sorted by start. [2, 5) and
  // [5, 9) join and reach 9; [10, 13) then opens a new one. The maximum matters when a run lies
  // inside the one before: after [2, 20), [5, 8) must not pull the end back.
  std::optional<std::int64_t> end;
  for (const SampleRun& r : runs) {
    if (end && *end >= r.First) {
      end = std::max(*end, r.End);
      join(r);
    } else {
      end = r.End;
      open(r);
    }
  }
}

}  // namespace

std::vector<LossRun> LossRuns(const Contracts::Instant& start, std::int32_t intervalMs, const SeriesData& series) {
  std::vector<LossRun> runs;
  const auto at = [&](std::int64_t sample) { return start + std::chrono::milliseconds(sample * intervalMs); };
  ForEachLossRun(series, [&](std::int64_t first, std::int64_t end) { runs.push_back({at(first), at(end)}); });
  return runs;
}

std::string Scope(const std::vector<std::string>& labels) {
  auto has = [&](std::string_view label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
  // The order decides: with the gateway lost too, an outage is "lan" even when the server and the
  // public address are also out.
  if (has(Collectors::TargetLabel::Gateway)) return "lan";
  if (has(Collectors::TargetLabel::Server) && has(Collectors::TargetLabel::Public)) return "upstream";
  return "partial";
}

std::vector<Contracts::MonitorOutage> MergeOutages(const Contracts::Instant& start, std::int32_t intervalMs,
                                                   std::span<const Contracts::MonitorTarget> targets,
                                                   std::span<const SeriesData> series) {
  const auto at = [&](std::int64_t sample) { return start + std::chrono::milliseconds(sample * intervalMs); };
  std::vector<Contracts::MonitorOutage> outages;
  // Parallel to `outages`: both grow in the open step. Merge opens before it joins, so back() is
  // valid in the join step.
  std::vector<std::vector<std::string>> labels;
  auto label = [&](const SampleRun& r) { return targets[r.Target].Label.value_or(""); };
  Merge(
      SortedRuns(series, targets.size()),
      [&](const SampleRun& r) {
        Contracts::MonitorOutage o;
        o.StartUtc = at(r.First);
        o.EndUtc = at(r.End);
        outages.push_back(std::move(o));
        labels.push_back({label(r)});
      },
      [&](const SampleRun& r) {
        outages.back().EndUtc = std::max(outages.back().EndUtc, at(r.End));
        auto& l = labels.back();
        // Targets can share a label, such as an IPv4 and an IPv6 gateway, and it is listed once.
        if (std::find(l.begin(), l.end(), label(r)) == l.end()) l.push_back(label(r));
      });
  // The scope has to wait until the merge is over, as a later run can turn "partial" into
  // "upstream". It is read before the labels are moved out.
  for (std::size_t i = 0; i < outages.size(); ++i) {
    outages[i].Scope = Scope(labels[i]);
    for (auto& l : labels[i]) outages[i].Targets->emplace_back(std::move(l));
  }
  return outages;
}

// Needs only which samples were answered, so series copied without times give the same count.
std::size_t CountOutages(std::span<const SeriesData> series) {
  std::size_t count = 0;
  Merge(
      SortedRuns(series, series.size()), [&](const SampleRun&) { ++count; }, [](const SampleRun&) {});
  return count;
}

}  // namespace Halvorn::Client::Monitoring::MonitorMath

namespace Halvorn::Client::Monitoring {

namespace {
constexpr double NoAnswer = std::numeric_limits<double>::quiet_NaN();
}

ReplyTimes::ReplyTimes(std::initializer_list<std::pair<std::int32_t, double>> entries) {
  for (auto [sample, ms] : entries) Set(sample, ms);
}

void ReplyTimes::Reserve(std::size_t samples) {
  times_.reserve(samples);
  answered_.reserve(samples / 64 + 1);
}

void ReplyTimes::Set(std::int32_t sample, double ms) {
  if (sample < 0 || !std::isfinite(ms)) return;
  const auto index = static_cast<std::size_t>(sample);
  // Samples skipped over get NaN here and a zero bit below, so answers may arrive in any order.
  if (index >= times_.size()) times_.resize(index + 1, NoAnswer);
  if (index / 64 >= answered_.size()) answered_.resize(index / 64 + 1, 0);
  times_[index] = ms;
  // Sample 70 is bit 6 of word 1.
  answered_[index / 64] |= std::uint64_t{1} << (index % 64);
  extent_ = std::max(extent_, sample + 1);
}

bool ReplyTimes::Contains(std::int32_t sample) const {
  // The bitmap covers at least extent_ samples, so this check also keeps the read below in bounds.
  if (sample < 0 || sample >= extent_) return false;
  const auto index = static_cast<std::size_t>(sample);
  return (answered_[index / 64] >> (index % 64)) & 1u;
}

std::optional<double> ReplyTimes::Find(std::int32_t sample) const {
  if (!Contains(sample) || static_cast<std::size_t>(sample) >= times_.size()) return std::nullopt;
  return times_[static_cast<std::size_t>(sample)];
}

std::int32_t ReplyTimes::CountBelow(std::int32_t limit) const {
  const std::int32_t end = std::clamp(limit, 0, extent_);
  std::int32_t count = 0;
  const auto words = static_cast<std::size_t>(end / 64);
  for (std::size_t w = 0; w < words; ++w) count += std::popcount(answered_[w]);
  // For a limit of 70, word 0 is counted whole and the mask keeps the low 6 bits of word 1. On a
  // multiple of 64 there may be no further word to read, hence the test.
  if (end % 64) count += std::popcount(answered_[words] & ((std::uint64_t{1} << (end % 64)) - 1));
  return count;
}

std::int32_t ReplyTimes::Next(std::int32_t from, std::int32_t limit, bool answered) const {
  for (std::int32_t i = std::max(from, 0); i < limit;) {
    const auto index = static_cast<std::size_t>(i);
    // Past the bitmap every sample is lost.
    if (i >= extent_) return answered ? limit : i;
    std::uint64_t word = answered_[index / 64];
    // Inverted, the word has a one for each lost sample, so one search serves both cases. Bits at
    // or past extent_ are zero and so count as lost.
    if (!answered) word = ~word;
    // Drops the samples before `i` in its word; later rounds start on a word boundary and drop
    // none.
    word &= ~std::uint64_t{0} << (index % 64);
    // The hit can lie past the limit within the same word, so it is capped.
    if (word) return std::min(limit, static_cast<std::int32_t>(index / 64 * 64) + std::countr_zero(word));
    i = static_cast<std::int32_t>((index / 64 + 1) * 64);
  }
  return limit;
}

std::int32_t ReplyTimes::NextAnswered(std::int32_t from, std::int32_t limit) const { return Next(from, limit, true); }
std::int32_t ReplyTimes::NextLost(std::int32_t from, std::int32_t limit) const { return Next(from, limit, false); }

ReplyTimes ReplyTimes::Prefix(std::int32_t limit, bool withTimes) const {
  ReplyTimes copy;
  copy.extent_ = std::clamp(limit, 0, extent_);
  const auto end = static_cast<std::size_t>(copy.extent_);
  copy.answered_.assign(answered_.begin(), answered_.begin() + static_cast<std::ptrdiff_t>((end + 63) / 64));
  // Whole words were copied, so answers from the limit on must be cleared: Next reads words
  // without masking at extent_. For 70 samples, two words are copied and the second keeps 6 bits.
  if (end % 64 && !copy.answered_.empty()) copy.answered_.back() &= (std::uint64_t{1} << (end % 64)) - 1;
  if (withTimes) copy.times_.assign(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(end));
  return copy;
}

// Compares sample by sample, because NaN never equals itself and spare trailing entries carry no
// meaning. A copy without times differs from its source once a sample was answered.
bool operator==(const ReplyTimes& a, const ReplyTimes& b) {
  const std::int32_t n = std::max(a.extent_, b.extent_);
  for (std::int32_t i = 0; i < n; ++i)
    if (a.Contains(i) != b.Contains(i) || a.Find(i) != b.Find(i)) return false;
  return true;
}

std::string ReplyTimes::ToString() const {
  std::string out = "{";
  bool first = true;
  for (std::int32_t i = NextAnswered(0, extent_); i < extent_; i = NextAnswered(i + 1, extent_)) {
    out += first ? " " : ", ";
    out += std::to_string(i) + ": ";
    auto ms = Find(i);
    out += ms ? Util::ShortestText(*ms) : "answered";
    first = false;
  }
  // With no answered sample the result is "{}".
  out += first ? "}" : " }";
  return out;
}

std::string SeriesData::ToString() const {
  return "SeriesData { Sent = " + std::to_string(Sent) + ", Replies = " + Replies.ToString() + " }";
}

std::ostream& operator<<(std::ostream& os, const SeriesData& series) { return os << series.ToString(); }

}  // namespace Halvorn::Client::Monitoring
