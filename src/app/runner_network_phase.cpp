// The network checks that start with "Ping", and the gateway lookup after it.
#include "app/runner.h"

#include "collectors/target_list.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
using Collectors::InterfaceScan;
using Collectors::SipTarget;
using RunnerDetail::ToList;
namespace C = Contracts;

Runner::NetworkSteps Runner::StartNetworkPhase(const RunState& state, Util::CancelToken run) {
  auto services = services_;
  const InterfaceScan& scan = state.Scan;
  // One SIP target per family whose server address is known and for which a session exists
  // (that family's own, else the main one).
  std::vector<SipTarget> sipTargets;
  if (state.V4Address) {
    const auto& session = V4Session ? V4Session : MainSession;
    if (session) sipTargets.push_back({*state.V4Address, session->TokenText()});
  }
  if (state.V6Address) {
    const auto& session = V6Session ? V6Session : MainSession;
    if (session) sipTargets.push_back({*state.V6Address, session->TokenText()});
  }

  NetworkSteps steps;
  steps.Upnp = StartStep(
      "Router (UPnP)", 15s, [services, scan](Util::CancelToken t) { return services->Upnp(scan, t); },
      [](const std::optional<C::UpnpRouterInfo>& r) { return Verdicts::UpnpVerdict(r); }, run);
  if (!sipTargets.empty())
    steps.Sip = StartStep(
        "Phone calls (SIP)", 15s,
        [services, sipTargets, ua = userAgent_](Util::CancelToken t) { return services->Sip(sipTargets, ua, t); },
        [](const std::vector<C::SipProbeSent>& p) { return Verdicts::SipVerdict(p); }, run);
  steps.Dns = StartStep(
      "DNS", 30s,
      [services, servers = scan.DnsServerAddresses, token = Report.Client->DnsToken, zone = options_.DnsZone,
       sites = options_.Sites](Util::CancelToken t) { return services->Dns(servers, token, zone, sites, t); },
      [scan](const Collectors::DnsOutcome& o) { return Verdicts::DnsVerdict(o, scan); }, run);
  steps.Ping = StartStep(
      "Ping", 25s,
      [services, targets = PingTargets(scan, state.V4Address, state.V6Address, state.WantsIpv6)](Util::CancelToken t) {
        return services->Ping(targets, t);
      },
      [](const std::vector<C::PingResult>& p) { return Verdicts::PingVerdict(p); }, run);
  return steps;
}

asio::awaitable<void> Runner::PingAndGatewayAsync(RunState& state, NetworkSteps& steps, Util::CancelToken run) {
  auto& client = *Report.Client;
  std::vector<C::PingResult> pings = co_await Await("Ping", steps.Ping, run);
  client.Pings = ToList(pings);

  // Gateway hardware addresses: the lookup works on its own copy of the scan, and its records
  // are taken only when it finished in time. No step line; only a cancellation of the run
  // passes.
  Emit("gateway lookup");
  try {
    auto services = services_;
    auto lookup = [services, scan = state.Scan](Util::CancelToken t) { return services->Neighbours(scan, t); };
    InterfaceScan withNeighbours = co_await Util::RunAbandonableWithin(clock_, 12s, run, std::move(lookup));
    if (withNeighbours.Interfaces.size() == state.Scan.Interfaces.size()) {
      state.Scan.Interfaces = std::move(withNeighbours.Interfaces);
      client.Interfaces = ToList(state.Scan.Interfaces);
    }
  } catch (...) {
    if (run.IsCancellationRequested()) throw Util::OperationCancelled();
  }

  // Latency toward the check server.
  std::vector<C::LatencyResult> latency;
  for (const auto& p : pings)
    if (p.Label == Collectors::TargetLabel::Server) latency.push_back(Collectors::PingCollector::ToLatency(p));
  client.Latency = ToList(latency);
}

}  // namespace Halvorn::Client
