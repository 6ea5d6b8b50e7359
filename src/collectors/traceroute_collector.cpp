#include "collectors/traceroute_collector.h"

#include <algorithm>
#include <array>
#include <mutex>

#include "collectors/all_of.h"
#include "contract/report.h"
#include "parsing/address_selector.h"
#include "parsing/traceroute_parser.h"
#include "platform/icmp_echo.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/rtt_stats.h"

namespace Halvorn::Client::Collectors {

namespace {

using namespace std::chrono_literals;

constexpr int MaxHops = 30;
constexpr int ProbesPerHop = 3;
constexpr auto ProbeWait = 1000ms;
constexpr auto Budget = 45s;
// Hops probed at once: a silent tail of 30 hops ends in five waits instead of thirty, and
// no router sees more than three probes at a time.
constexpr int HopsAtOnce = 6;
constexpr std::int32_t ProbePayload = 32;  // a 60-byte IPv4 packet, as the usual tracers send

std::optional<std::int32_t> ReachingTtl(const std::vector<Contracts::TracerouteHop>& hops, const std::string& target) {
  for (const auto& h : hops)
    if (h.Address && *h.Address == target) return h.Ttl;
  return std::nullopt;
}

Contracts::TracerouteResult Finish(Contracts::TracerouteResult r, std::vector<Contracts::TracerouteHop> hops) {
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
  cancel.ThrowIfCancellationRequested();
  if (!run) co_return r;
  co_return Finish(std::move(r), Parsing::TracerouteParser::Parse(run->StdOut));
}

// What came back for each probe so far; shared with the probes, which may outlive a trace cut
// off at its budget.
struct Probes {
  std::mutex Mutex;
  std::array<std::array<std::optional<Platform::EchoResult>, ProbesPerHop>, MaxHops> Results;
  int HopsStarted = 0;
};

// The address as the tools print it: no zone.
std::string HopText(const asio::ip::address& a) {
  if (a.is_v6()) return asio::ip::address_v6(a.to_v6().to_bytes()).to_string();
  return a.to_string();
}

std::vector<Contracts::TracerouteHop> HopsOf(Probes& probes) {
  std::lock_guard lock(probes.Mutex);
  std::vector<Contracts::TracerouteHop> hops;
  for (int h = 0; h < probes.HopsStarted; ++h) {
    Contracts::TracerouteHop hop;
    hop.Ttl = h + 1;
    hop.RttMs = std::vector<std::optional<double>>();
    for (const auto& probe : probes.Results[static_cast<std::size_t>(h)]) {
      bool answered = probe && probe->From && probe->RttMs && probe->Status != Platform::EchoStatus::Timeout &&
                      probe->Status != Platform::EchoStatus::Failed &&
                      probe->Status != Platform::EchoStatus::LocalTooBig;
      if (!answered) {
        hop.RttMs->push_back(std::nullopt);
        continue;
      }
      if (!hop.Address) hop.Address = HopText(*probe->From);
      hop.RttMs->push_back(Util::RoundTo2Decimals(*probe->RttMs));
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

// The first hop that said the target is unreachable for most of its probes: the trace ends
// there, as the tools end it (later hops would only repeat that router).
std::optional<int> UnreachableHop(Probes& probes) {
  std::lock_guard lock(probes.Mutex);
  for (int h = 0; h < probes.HopsStarted; ++h) {
    int unreachable = 0;
    for (const auto& probe : probes.Results[static_cast<std::size_t>(h)])
      if (probe && probe->Status == Platform::EchoStatus::Unreachable) ++unreachable;
    if (unreachable >= ProbesPerHop - 1) return h + 1;
  }
  return std::nullopt;
}

asio::awaitable<int> ProbeAsync(std::shared_ptr<Platform::IcmpEcho> icmp, std::shared_ptr<Probes> probes,
                                asio::ip::address address, int hop, int probe, Util::CancelToken cancel) {
  Platform::EchoRequest request;
  request.Target = address;
  request.PayloadBytes = ProbePayload;
  request.Ttl = hop + 1;
  request.Limit = ProbeWait;
  auto result = co_await icmp->EchoAsync(std::move(request), cancel);
  std::lock_guard lock(probes->Mutex);
  probes->Results[static_cast<std::size_t>(hop)][static_cast<std::size_t>(probe)] = result;
  co_return result.Status == Platform::EchoStatus::NotPermitted ? 1 : 0;
}

asio::awaitable<Contracts::TracerouteResult> TraceWithEngineAsync(std::shared_ptr<const Platform::System> system,
                                                                  std::string target, asio::ip::address address,
                                                                  Util::CancelToken cancel) {
  auto r = TracerouteCollector::NewResult(std::move(target), address);
  auto icmp = system->Icmp;
  if (!icmp) co_return r;  // as with a missing tool
  auto probes = std::make_shared<Probes>();
  const std::string targetText = r.TargetAddress.value_or("");
  // The budget cuts the trace short with the hops so far; the caller's cancellation ends it.
  Util::CancelSource budget(cancel);
  budget.CancelAfter(Budget);
  auto token = budget.Token();
  try {
    for (int first = 0; first < MaxHops; first += HopsAtOnce) {
      int last = std::min(MaxHops, first + HopsAtOnce);
      std::vector<std::function<asio::awaitable<int>()>> batch;
      for (int hop = first; hop < last; ++hop)
        for (int probe = 0; probe < ProbesPerHop; ++probe)
          batch.push_back([icmp, probes, address, hop, probe, token] {
            return ProbeAsync(icmp, probes, address, hop, probe, token);
          });
      {
        std::lock_guard lock(probes->Mutex);
        probes->HopsStarted = last;
      }
      auto denied = co_await Detail::AllOf(std::move(batch), token);
      if (std::find(denied.begin(), denied.end(), 1) != denied.end()) co_return r;  // no socket: no trace
      if (ReachingTtl(HopsOf(*probes), targetText) || UnreachableHop(*probes)) break;
    }
  } catch (...) {
    if (cancel.IsCancellationRequested() || !Util::IsCancellation(std::current_exception())) throw;
  }
  auto hops = HopsOf(*probes);
  if (auto last = UnreachableHop(*probes); last && !ReachingTtl(hops, targetText))
    std::erase_if(hops, [&](const Contracts::TracerouteHop& h) { return h.Ttl > *last; });
  co_return Finish(std::move(r), std::move(hops));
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
  for (std::size_t i = hops.size(); i-- > 0;) {
    if (hops[i].Address) {
      keep = i + 2;  // the last answering hop and one silent hop after it
      break;
    }
  }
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
