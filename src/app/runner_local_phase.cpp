// The first phases of a run: the local checks and the sessions, the family servers' addresses,
// the trust store, the network checks that start with "Ping", and the gateway lookup.
#include "app/runner.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
using Collectors::InterfaceScan;
using Collectors::SipTarget;
using RunnerDetail::ToList;
namespace C = Contracts;

asio::awaitable<void> Runner::LocalPhaseAsync(RunState& state, Util::CancelToken run) {
  auto services = services_;
  auto& client = *Report.Client;
  auto adapters = StartStep(
      "Network adapters", 15s, [services](Util::CancelToken t) { return services->Interfaces(t); },
      [](const InterfaceScan& s) { return Verdicts::AdaptersVerdict(s); }, run);
  auto wifi = StartStep(
      "Wi-Fi", 25s, [services](Util::CancelToken t) { return services->Wifi(t); },
      [](const std::optional<C::WifiInfo>& w) { return Verdicts::WifiVerdict(w); }, run);
  auto proxy = StartStep(
      "Proxy settings", 10s, [services](Util::CancelToken t) { return services->Proxy(t); },
      [](const std::optional<C::ProxyInfo>& p) { return Verdicts::ProxyVerdict(p); }, run);
  auto hosts = StartStep(
      "Hosts file", 5s, [services](Util::CancelToken t) { return services->HostsFile(t); },
      [](const std::vector<std::string>& h) { return Verdicts::HostsVerdict(h); }, run);
  // The three session requests start together and are awaited in order; the work returns
  // everything it learnt by value and the runner stores it.
  std::vector<std::string> servers{options_.Server.ToString(), options_.Server4.ToString(),
                                   options_.Server6.ToString()};
  auto startSessions = [services, servers](Util::CancelToken t) -> asio::awaitable<Sessions> {
    auto start = [services](std::string server, Util::CancelToken c) { return services->Start(std::move(server), c); };
    std::vector<Api::ApiResult<Api::StartInfo>> r = co_await Util::WhenAllOf(servers, std::move(start), t);
    Sessions s;
    s.Main = r[0].Value;
    s.V4 = r[1].Value;
    s.V6 = r[2].Value;
    s.V4Reached = r[1].Reached();
    s.V6Reached = r[2].Reached();
    s.Reached = r[0].Reached() || r[1].Reached() || r[2].Reached();
    s.Error = r[0].Error ? r[0].Error : r[1].Error;
    co_return s;
  };
  auto sessions = StartStep(
      "Zelvra test server", 20s, std::move(startSessions),
      [](const Sessions& s) { return Verdicts::ServerVerdict(s.Facts()); }, run);

  // The scan; an empty one when the step failed.
  state.Scan = co_await Await("Network adapters", adapters, run);
  client.Interfaces = ToList(state.Scan.Interfaces);

  client.Wifi = co_await Await("Wi-Fi", wifi, run);
  client.Proxy = co_await Await("Proxy settings", proxy, run);
  client.HostsFileEntries = ToList(co_await Await("Hosts file", hosts, run));
  StoreSessions(co_await Await("Zelvra test server", sessions, run));
  StoreSessionFacts();

  // Does this computer have IPv6?
  for (const auto& i : state.Scan.Interfaces)
    for (const std::string& a : C::Present(i.Addresses))
      if (a.find(':') != std::string::npos) state.WantsIpv6 = true;
}

asio::awaitable<void> Runner::ResolveServersAsync(RunState& state, Util::CancelToken run) {
  Emit("resolve IPv4 server");
  state.V4Address = co_await ResolveOneAsync(options_.Server4.Host, 4, run);
  if (state.WantsIpv6) {
    Emit("resolve IPv6 server");
    state.V6Address = co_await ResolveOneAsync(options_.Server6.Host, 6, run);
  }
}

Util::Pending<void> Runner::StartTrustStore(Util::CancelToken run) {
  // No step line; failures and its limit are ignored, only a cancellation of the run passes.
  auto services = services_;
  auto load = [services, clock = clock_, run]() -> asio::awaitable<void> {
    try {
      auto work = [services](Util::CancelToken t) { return services->LoadTrustStore(t); };
      co_await Util::RunAbandonableWithin(clock, 15s, run, std::move(work));
    } catch (...) {
      if (run.IsCancellationRequested()) throw;
    }
  };
  return Start("trust store", std::move(load));
}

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
    if (p.Label == "zelvra-edge") latency.push_back(Collectors::PingCollector::ToLatency(p));
  client.Latency = ToList(latency);
}

}  // namespace Halvorn::Client
