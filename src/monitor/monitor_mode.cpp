#include "monitor/monitor_mode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "collectors/target_list.h"
#include "console/ui.h"
#include "parsing/address_selector.h"
#include "platform/resolver.h"
#include "platform/system.h"
#include "util/async.h"

namespace Halvorn::Client::Monitoring {

namespace C = Contracts;
using namespace std::chrono_literals;

namespace {

// Samples kept beyond the watch's length: the end of the watch may come a moment late.
constexpr std::int32_t CapacityMargin = 60;
// How long a pinger may run past the watch's length before its own limit stops it.
constexpr auto PingerLimitMargin = 30s;
// How long the end of the watch waits for the pinger to stop; a pinger that ignores its
// cancellation is abandoned (its recorders are closed) rather than hanging the run.
constexpr auto StopGrace = 5s;

// Cancels the watch's own source on every way out, so the pinger never outlives the watch.
struct CancelOnExit {
  std::shared_ptr<Util::CancelSource> Source;
  ~CancelOnExit() { Source->Cancel(); }
};

asio::awaitable<void> RunPinger(std::shared_ptr<Pinger> pinger, std::vector<Watched> targets,
                                std::chrono::milliseconds limit, Util::CancelToken cancel) {
  try {
    co_await pinger->RunAsync(std::move(targets), limit, cancel);
  } catch (...) {
    // A pinger that fails leaves its targets unanswered from here on.
  }
}

// The due counts at `now`: the whole seconds since each pinger started, plus 1. They are
// brought up to date where they are read (each refresh of the status line and the end of
// the watch), which gives the counts a 250 ms ticker would show there, without waking the
// process four times a second.
void RefreshDueCounts(std::span<const std::shared_ptr<Recorder>> recorders, Platform::Clock::TimePoint now) {
  for (const auto& r : recorders) r->Tick(now);
}

// Waits for `task` to end, at most for `grace` on the clock.
asio::awaitable<void> SettleWithin(Util::Pending<void> task, std::shared_ptr<Platform::Clock> clock,
                                   std::chrono::milliseconds grace) {
  Util::CancelSource expired = Util::LimitedSource(Util::CancelToken::None(), grace, clock);
  try {
    co_await task.Await(expired.Token());
  } catch (...) {
    // Past its grace, or failed: either way the watch goes on without it.
  }
}

}  // namespace

// ---------------------------------------------------------------- environment

MonitorMode::Environment MonitorMode::SystemEnvironment(std::shared_ptr<const Platform::System> system) {
  Environment env;
  env.Clock = system && system->Time ? system->Time : Platform::MakeSystemClock();
  env.Pinger = system && system->IsMacos() ? MakeToolPinger(system, env.Clock) : MakeEnginePinger(system, env.Clock);
  env.Scan = [system](Util::CancelToken cancel) {
    return Collectors::InterfacesCollector::CollectAsync(system, cancel);
  };
  auto resolver = Platform::OrSystemResolver(system ? system->Lookup : nullptr);
  env.Lookup = [resolver](std::string host, int family,
                          Util::CancelToken cancel) -> asio::awaitable<std::vector<asio::ip::address>> {
    // A failed lookup has no addresses: its target is left out.
    auto found = co_await resolver->ResolveAsync(std::move(host), family, std::move(cancel));
    co_return std::move(found.Addresses);
  };
  return env;
}

// ---------------------------------------------------------------- pieces

asio::awaitable<std::optional<asio::ip::address>> MonitorMode::Resolve(std::string host, int family, LookupFn lookup,
                                                                       Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return co_await Collectors::LiteralOrLookupAsync(std::move(host), family, std::move(lookup), std::move(cancel));
}

void MonitorMode::AddTarget(std::vector<Target>& targets, bool ipv6Allowed, std::string label,
                            std::optional<asio::ip::address> address) {
  if (!address) return;
  if (address->is_v6() && !ipv6Allowed) return;
  for (const Target& t : targets)
    if (t.Address == *address) return;
  Target t;
  t.Record.Label = std::move(label);
  t.Record.Address = Parsing::AddressText(*address);
  t.Record.IpVersion = address->is_v6() ? 6 : 4;
  t.Address = *address;
  targets.push_back(std::move(t));
}

std::vector<SeriesData> MonitorMode::Snapshot(std::span<const std::shared_ptr<Recorder>> recorders,
                                              std::chrono::duration<double> elapsed, bool withTimes) {
  const double ms = elapsed.count() * 1000.0;
  const double settled = std::trunc((ms - 2000.0) / static_cast<double>(IntervalMs)) + 1.0;
  const auto n = static_cast<std::int32_t>(std::clamp(settled, 0.0, 2.0e9));
  std::vector<SeriesData> out;
  out.reserve(recorders.size());
  for (const auto& r : recorders) out.push_back(r->Snapshot(n, withTimes));
  return out;
}

std::string MonitorMode::StatusName(const C::MonitorTarget& target) {
  const std::string label = target.Label.value_or("");
  const bool v6 = target.IpVersion == 6;
  if (label == Collectors::TargetLabel::Gateway) return v6 ? "router6" : "router";
  if (label == Collectors::TargetLabel::Server) return v6 ? "zelvra6" : "zelvra";
  if (label == Collectors::TargetLabel::Public) return Collectors::PublicV4Text;
  return "dns";
}

std::string MonitorMode::LossText(const SeriesData& series) {
  if (series.Sent <= 0) return "-";
  const std::int64_t sent = series.Sent;
  const std::int64_t lost = sent - series.Replies.CountBelow(series.Sent);
  // Tenths of a percent, halves away from zero, in whole numbers so no binary fraction
  // tips a half the wrong way.
  const std::int64_t tenths = (lost * 2000 + sent) / (2 * sent);
  std::string text = std::to_string(tenths / 10);
  if (tenths % 10 != 0) text += "." + std::to_string(tenths % 10);
  return text + "%";
}

std::string MonitorMode::StatusText(std::chrono::duration<double> elapsed, std::chrono::seconds duration,
                                    std::span<const Target> targets, std::span<const SeriesData> series,
                                    std::size_t outages) {
  // No width leaves the whole text.
  return FittedStatusText(elapsed, duration, targets, series, outages, std::numeric_limits<std::size_t>::max());
}

std::string MonitorMode::FittedStatusText(std::chrono::duration<double> elapsed, std::chrono::seconds duration,
                                          std::span<const Target> targets, std::span<const SeriesData> series,
                                          std::size_t outages, std::size_t width) {
  const std::string head = FormatDuration(elapsed) + " / " + FormatDuration(duration) + "  loss: ";
  const std::string tail = "  outages: " + std::to_string(outages);
  auto fitted = [&](const std::string& loss) {
    return head.size() + loss.size() + tail.size() <= width ? std::optional(head + loss + tail) : std::nullopt;
  };
  const std::size_t n = std::min(targets.size(), series.size());
  std::vector<std::string> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(StatusName(targets[i].Record) + " " + LossText(series[i]));
  auto joined = [](const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : ", ") + p;
    return text;
  };
  if (auto text = fitted(joined(items))) return *text;

  // The targets that lost echoes (or sent none yet), the others folded together.
  std::vector<std::string> lossy;
  bool clean = false;
  std::optional<std::size_t> worst;
  const auto lost = [](const SeriesData& d) { return static_cast<std::int64_t>(d.Sent) - d.Replies.CountBelow(d.Sent); };
  for (std::size_t i = 0; i < n; ++i) {
    const SeriesData& s = series[i];
    if (LossText(s) == "0%")
      clean = true;
    else
      lossy.push_back(items[i]);
    // The largest lost share, compared exactly: lost_i / sent_i > lost_w / sent_w.
    if (s.Sent > 0 && (!worst || lost(s) * series[*worst].Sent > lost(series[*worst]) * s.Sent)) worst = i;
  }
  if (lossy.empty()) {
    if (auto text = fitted("all 0%")) return *text;
  } else {
    if (clean) lossy.push_back("others 0%");
    if (auto text = fitted(joined(lossy))) return *text;
  }
  if (!worst) return head + "-" + tail;
  if (auto text = fitted("worst " + items[*worst])) return *text;
  return head + "worst " + LossText(series[*worst]) + tail;
}

std::string MonitorMode::FormatDuration(std::chrono::duration<double> duration) {
  const double secondsDouble = std::max(0.0, duration.count());
  const long long total = static_cast<long long>(std::floor(secondsDouble));
  const long long hours = total / 3600, minutes = (total / 60) % 60, seconds = total % 60;
  auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (hours >= 1) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
  return std::to_string(total / 60) + ":" + two(seconds);
}

// ---------------------------------------------------------------- the watch

asio::awaitable<C::MonitorResult> MonitorMode::RunAsync(std::shared_ptr<const Platform::System> system,
                                                        std::chrono::seconds duration, WatchServers servers,
                                                        ConsoleUi::Ui& ui, Util::CancelToken stop,
                                                        Util::CancelToken run) {
  co_return co_await RunAsync(SystemEnvironment(std::move(system)), duration, std::move(servers), ui, stop, run);
}

asio::awaitable<C::MonitorResult> MonitorMode::RunAsync(Environment env, std::chrono::seconds duration,
                                                        WatchServers servers, ConsoleUi::Ui& ui, Util::CancelToken stop,
                                                        Util::CancelToken run) {
  run.ThrowIfCancellationRequested();
  auto clock = env.Clock;
  const std::string host4 = servers.Server4.Host, host6 = servers.Server6.Host;

  // The scan, then the targets in their fixed order.
  Collectors::InterfaceScan scan;
  if (env.Scan) scan = co_await env.Scan(run);
  bool ipv6 = false;
  for (const auto& i : scan.Interfaces)
    for (const std::string& a : C::Present(i.Addresses)) ipv6 = ipv6 || a.find(':') != std::string::npos;
  // The two lookups one after the other.
  const auto server4 = co_await Resolve(host4, 4, env.Lookup, run);
  const auto server6 = co_await Resolve(host6, 6, env.Lookup, run);
  std::vector<Target> targets;
  for (auto& t : Collectors::TargetList(scan, server4, server6, ipv6, Collectors::TargetUse::Watch))
    AddTarget(targets, ipv6, std::move(t.Label), t.Address);

  // The start and one recorder per target.
  const C::Instant startUtc = clock->UtcNow();
  const auto capacity = static_cast<std::int32_t>(duration.count()) + CapacityMargin;
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (std::size_t i = 0; i < targets.size(); ++i) recorders.push_back(std::make_shared<Recorder>(capacity));

  // The watch's own cancellation: Ctrl+C, the run, or the end of the duration. Its
  // stopwatch starts with the duration, so a watch that runs its course has watched every
  // second of it (and counts all of its samples).
  auto watch = std::make_shared<Util::CancelSource>(stop, run);
  CancelOnExit cancelOnExit{watch};
  const Util::CancelToken watchToken = watch->Token();
  const auto watchStart = clock->Now();
  watch->CancelAfter(std::chrono::duration_cast<std::chrono::milliseconds>(duration), clock);

  // One pinger for every target: a task of the loop under the watch's token, so that the
  // end of the watch stops it and one that will not stop still belongs to the loop.
  Util::Pending<void> pinger;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(duration + PingerLimitMargin);
  if (env.Pinger) {
    std::vector<Watched> watched;
    for (std::size_t i = 0; i < targets.size(); ++i) watched.push_back({targets[i].Address, recorders[i]});
    pinger = Util::Spawn(watchToken, [p = env.Pinger, watched = std::move(watched), limit](Util::CancelToken token) {
      return RunPinger(p, watched, limit, std::move(token));
    });
  } else {
    for (auto& r : recorders) r->MarkNotStarted();
  }

  // The opening line.
  ui.WriteLine("  Monitoring " + std::to_string(targets.size()) + " targets for " + FormatDuration(duration) +
               ". Press Ctrl+C to stop early and carry on with the checks.");

  // The status loop.
  auto elapsed = [&] { return std::chrono::duration<double>(clock->Now() - watchStart); };
  std::vector<C::MonitorTarget> records;
  for (const Target& t : targets) records.push_back(t.Record);
  const bool fullLines = ui.WritesToStderr() || ui.StdoutRedirected();
  std::chrono::seconds lastFull{0};
  for (std::int64_t k = 1; !watchToken.IsCancellationRequested(); ++k) {
    try {
      co_await Util::SleepUntil(clock, watchStart + StatusEvery * k, watchToken);
    } catch (const Util::OperationCancelled&) {
      break;
    }
    const auto now = clock->Now();
    RefreshDueCounts(recorders, now);
    const std::chrono::duration<double> at = now - watchStart;
    const auto series = Snapshot(recorders, at, false);
    const std::size_t outages = MonitorMath::CountOutages(series);
    // Redirected output gets a whole line at most once a minute, counted on the refresh
    // schedule so that a minute is never missed by a late wake-up.
    const auto scheduled = StatusEvery * k;
    if (fullLines) {
      if (scheduled - lastFull >= FullLineEvery) {
        ui.WriteLine("  " + StatusText(at, duration, targets, series, outages));
        lastFull = scheduled;
      }
    } else {
      // The live line is redrawn in place: it must never wrap.
      const auto width = static_cast<std::size_t>(std::max(ui.Width() - 2, 0));
      ui.Status("  " + FittedStatusText(at, duration, targets, series, outages, width));
    }
  }
  RefreshDueCounts(recorders, clock->Now());

  // A cancelled run ends here; the watch's source stops the pinger on the way out.
  run.ThrowIfCancellationRequested();
  ui.EndStatus();
  if (pinger.Valid()) co_await SettleWithin(std::move(pinger), clock, StopGrace);

  // The result.
  const C::Instant endUtc = clock->UtcNow();
  const auto watched = elapsed();
  for (auto& r : recorders) r->Close();
  const auto series = Snapshot(recorders, watched + 1s);
  C::MonitorResult result;
  result.StartedUtc = startUtc;
  result.EndedUtc = endUtc;
  result.IntervalMs = IntervalMs;
  result.BucketSeconds = MonitorMath::BucketSize(endUtc - startUtc);
  for (const auto& r : records) result.Targets->push_back(r);
  for (auto& b : MonitorMath::BuildBuckets(startUtc, endUtc, IntervalMs, result.BucketSeconds, series))
    result.Buckets->push_back(std::move(b));
  for (auto& o : MonitorMath::MergeOutages(startUtc, IntervalMs, records, series))
    result.Outages->push_back(std::move(o));
  result.StoppedEarly = stop.IsCancellationRequested() && watched < duration - EarlyStopMargin;
  co_return result;
}

}  // namespace Halvorn::Client::Monitoring
