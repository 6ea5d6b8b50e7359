#include "collectors/traceroute_collector.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <utility>

#include "contract/report.h"
#include "parsing/address_selector.h"
#include "parsing/traceroute_parser.h"
#include "platform/clock.h"
#include "platform/icmp_echo.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/rtt_stats.h"
#include "util/task_group.h"

namespace Halvorn::Client::Collectors {

namespace {

using namespace std::chrono_literals;

constexpr int MaxHops = 30;
constexpr int ProbesPerHop = 3;
constexpr auto ProbeWait = 1000ms;
// Limit for a whole trace. Thirty hops of three 1 s waits would take 90 s one by one, twice this
// limit; silent batches of six hops take about 5 s in all.
constexpr auto Budget = 45s;
// Hops out at once: a silent tail of 30 hops ends in five waits instead of thirty, and no
// router sees more than three probes at a time.
constexpr int HopsAtOnce = 6;
constexpr std::int32_t ProbePayload = 32;  // a 60-byte IPv4 packet, as the usual tracers send

// The first match counts: echoes with a larger TTL also arrive at the target, so several hops in a
// row can carry its address.
std::optional<std::int32_t> ReachingTtl(const std::vector<Contracts::TracerouteHop>& hops, const std::string& target) {
  for (const auto& h : hops)
    if (h.Address && *h.Address == target) return h.Ttl;
  return std::nullopt;
}

Contracts::TracerouteResult Finish(Contracts::TracerouteResult r, std::vector<Contracts::TracerouteHop> hops) {
  // Must be worked out before `hops` is moved away below. A target that answers at TTLs 7 to 12
  // gives 7, and hops 1 to 7 remain.
  auto reaching = ReachingTtl(hops, r.TargetAddress.value_or(""));
  r.Reached = reaching.has_value();
  r.Hops = std::vector<std::optional<Contracts::TracerouteHop>>();
  for (auto& h : TracerouteCollector::TrimHops(std::move(hops), reaching)) r.Hops->push_back(std::move(h));
  return r;
}

asio::awaitable<Contracts::TracerouteResult> TraceWithToolAsync(std::shared_ptr<const Platform::System> system,
                                                                std::string target, asio::ip::address address,
                                                                Util::CancelToken cancel) {
  auto r = TracerouteCollector::NewResult(std::move(target), address);
  std::optional<Util::Proc::Result> run;
  if (system->Processes) {
    std::vector<std::string> args{"-n", "-I", "-q", "3", "-w", "1", "-m", "30", address.to_string()};
    run = co_await system->Processes->RunAsync(address.is_v6() ? "/usr/sbin/traceroute6" : "/usr/sbin/traceroute",
                                               std::move(args), Budget, cancel);
  }
  // Checked before the missing-run case, so a cancellation during the run is not reported as a
  // missing tool.
  cancel.ThrowIfCancellationRequested();
  if (!run) co_return r;
  co_return Finish(std::move(r), Parsing::TracerouteParser::Parse(run->StdOut));
}

// The address as the tools print it: no zone.
std::string HopText(const asio::ip::address& a) {
  // Rebuilding the address from its bytes alone drops the scope: fe80::1%eth0 becomes fe80::1.
  if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}

using HopProbes = std::array<std::optional<Platform::EchoResult>, ProbesPerHop>;

Contracts::TracerouteHop HopOf(int ttl, const HopProbes& probes) {
  Contracts::TracerouteHop hop;
  hop.Ttl = ttl;
  hop.RttMs = std::vector<std::optional<double>>();
  for (const auto& probe : probes) {
    bool answered = probe && probe->From && probe->RttMs && probe->Status != Platform::EchoStatus::Timeout &&
                    probe->Status != Platform::EchoStatus::Failed && probe->Status != Platform::EchoStatus::LocalTooBig;
    if (!answered) {
      hop.RttMs->push_back(std::nullopt);
      continue;
    }
    if (!hop.Address) hop.Address = HopText(*probe->From);
    hop.RttMs->push_back(Util::RoundTo2Decimals(*probe->RttMs));
  }
  return hop;
}

// A hop that said the target is unreachable for most of its probes: the trace ends there, as
// the tools end it (later hops would only repeat that router).
bool SaysUnreachable(const HopProbes& probes) {
  int unreachable = 0;
  for (const auto& probe : probes)
    if (probe && probe->Status == Platform::EchoStatus::Unreachable) ++unreachable;
  return unreachable >= ProbesPerHop - 1;
}

// The probes of one trace and what came back. Shared with the probes, which end (cancelled)
// after a trace that no longer needs them.
struct Window {
  std::array<HopProbes, MaxHops> Results;
  std::array<int, MaxHops> Ended{};  // probes of each hop that have ended
  std::vector<int> Settled;          // hops whose probes have all ended, not yet looked at
  std::optional<Util::Event> Wake;   // the trace's wait for a hop to settle
  bool Denied = false;               // no ICMP socket may be opened
  std::exception_ptr Failure;        // a probe failed other than by cancellation
};

asio::awaitable<void> ProbeAsync(std::shared_ptr<Platform::IcmpEcho> icmp, std::shared_ptr<Window> window,
                                 asio::ip::address address, int hop, int probe, Util::CancelToken cancel) {
  Platform::EchoRequest request;
  request.Target = address;
  request.PayloadBytes = ProbePayload;
  request.Ttl = hop + 1;
  request.Limit = ProbeWait;
  std::optional<Platform::EchoResult> result;
  std::exception_ptr failure;
  try {
    result = co_await icmp->EchoAsync(std::move(request), cancel);
  } catch (...) {
    failure = std::current_exception();
  }
  Window& w = *window;
  const auto h = static_cast<std::size_t>(hop);
  w.Results[h][static_cast<std::size_t>(probe)] = result;
  bool wake = false;
  if (result && result->Status == Platform::EchoStatus::NotPermitted) wake = w.Denied = true;
  if (failure && !Util::IsCancellation(failure) && !w.Failure) {
    w.Failure = failure;
    wake = true;
  }
  if (++w.Ended[h] == ProbesPerHop) {
    w.Settled.push_back(hop);
    wake = true;
  }
  if (wake && w.Wake) std::exchange(w.Wake, std::nullopt)->Set();
}

struct Traced {
  bool Denied = false;
  std::vector<Contracts::TracerouteHop> Hops;
};

// Up to HopsAtOnce hops are out at a time, and a new one starts as soon as one settles (all its
// probes answered or waited out): a slow or lost probe holds only its own hop. The trace ends at the first hop that reached the target or reported it
// unreachable, once every hop before it has settled; the probes still out are then ended.
asio::awaitable<Traced> SlideAsync(std::shared_ptr<Platform::IcmpEcho> icmp, asio::ip::address address,
                                   std::string targetText, Util::CancelToken budget, Util::CancelToken caller) {
  auto window = std::make_shared<Window>();
  Window& w = *window;
  // The echoes' group is never joined: the trace decides from the window when it is done and
  // then cancels the probes still out, which end on their own (AllSettle: a probe's failure is
  // the trace's to judge, never the group's reason to cancel the rest).
  Util::TaskGroup echoes(budget, Util::JoinRule::AllSettle);
  int started = 0;
  int inFlight = 0;
  int last = MaxHops;  // the hop where the trace ends
  auto look = [&] {
    for (int hop : std::exchange(w.Settled, {})) {
      --inFlight;
      const auto& probes = w.Results[static_cast<std::size_t>(hop)];
      auto settled = HopOf(hop + 1, probes);
      if ((settled.Address && *settled.Address == targetText) || SaysUnreachable(probes))
        last = std::min(last, hop + 1);
    }
  };
  Traced out;
  for (;;) {
    look();
    // Cancelled probes end at once: a cancellation must not pass for a trace of silent hops.
    if (caller.IsCancellationRequested()) {
      echoes.Cancel();
      throw Util::OperationCancelled();
    }
    if (budget.IsCancellationRequested()) break;  // the budget ran out: the hops so far
    if (w.Failure || w.Denied) {
      echoes.Cancel();
      if (w.Failure) std::rethrow_exception(w.Failure);
      out.Denied = true;
      co_return out;
    }
    bool allSettled = started >= last;
    for (int hop = 0; allSettled && hop < last; ++hop)
      allSettled = w.Ended[static_cast<std::size_t>(hop)] == ProbesPerHop;
    if (allSettled) break;
    while (inFlight < HopsAtOnce && started < last) {
      for (int probe = 0; probe < ProbesPerHop; ++probe)
        echoes.Start([icmp, window, address, hop = started, probe](Util::CancelToken t) {
          return ProbeAsync(icmp, window, address, hop, probe, std::move(t));
        });
      ++started;
      ++inFlight;
    }
    if (!w.Settled.empty() || w.Failure || w.Denied) continue;  // probes that ended at once
    Util::Event wake;
    w.Wake = wake;
    if (!co_await wake.Wait(budget)) w.Wake.reset();
  }
  echoes.Cancel();
  look();
  for (int hop = 0; hop < std::min(started, last); ++hop)
    out.Hops.push_back(HopOf(hop + 1, w.Results[static_cast<std::size_t>(hop)]));
  co_return out;
}

asio::awaitable<Contracts::TracerouteResult> TraceWithEngineAsync(std::shared_ptr<const Platform::System> system,
                                                                  std::string target, asio::ip::address address,
                                                                  Util::CancelToken cancel) {
  auto r = TracerouteCollector::NewResult(std::move(target), address);
  auto icmp = system->Icmp;
  if (!icmp) co_return r;  // as with a missing tool
  // The budget cuts the trace short with the hops so far; the caller's cancellation ends it.
  std::shared_ptr<Util::Clock> clock = system->Time;
  if (!clock) clock = Util::SteadyClock();
  auto budget = Util::LimitedSource(cancel, Budget, clock);
  auto traced = co_await SlideAsync(std::move(icmp), address, r.TargetAddress.value_or(""), budget.Token(), cancel);
  if (traced.Denied) co_return r;  // no socket: no trace
  co_return Finish(std::move(r), std::move(traced.Hops));
}

}  // namespace

asio::awaitable<Contracts::TracerouteResult> TracerouteCollector::TraceAsync(
    std::shared_ptr<const Platform::System> system, std::string target, asio::ip::address address,
    Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  if (system->IsMacos()) co_return co_await TraceWithToolAsync(std::move(system), std::move(target), address, cancel);
  co_return co_await TraceWithEngineAsync(std::move(system), std::move(target), address, cancel);
}

std::vector<Contracts::TracerouteHop> TracerouteCollector::TrimHops(std::vector<Contracts::TracerouteHop> hops,
                                                                    std::optional<std::int32_t> reachingTtl) {
  if (reachingTtl) {
    std::erase_if(hops, [&](const Contracts::TracerouteHop& h) { return h.Ttl > *reachingTtl; });
    return hops;
  }
  std::size_t keep = 1;
  // The test comes before the decrement, so the unsigned index does not wrap and an empty list
  // skips the loop.
  for (std::size_t i = hops.size(); i-- > 0;) {
    if (hops[i].Address) {
      // An answer at index 6, which is TTL 7, keeps 8 hops. If the very last hop answered, this
      // exceeds the size and nothing is cut.
      keep = i + 2;  // the last answering hop and one silent hop after it
      break;
    }
  }
  // The size test matters: resizing upward would add blank hops that were never probed.
  if (hops.size() > keep) hops.resize(keep);
  return hops;
}

Contracts::TracerouteResult TracerouteCollector::NewResult(std::string target, const asio::ip::address& address) {
  Contracts::TracerouteResult r;
  r.Target = std::move(target);
  r.TargetAddress = Parsing::AddressText(address);
  r.IpVersion = address.is_v6() ? 6 : 4;
  r.Reached = false;
  return r;
}

}  // namespace Halvorn::Client::Collectors
