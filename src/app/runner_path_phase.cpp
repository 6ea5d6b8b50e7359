// The path phase of a run: packet size over TCP, the websites and the path checks (the
// traceroutes, then the ICMP sweeps) together, and collecting what the phases before left running.
#include "app/runner.h"
#include "util/server_label.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
using Collectors::TargetAddress;
using RunnerDetail::ToList;
namespace C = Contracts;

Runner::PathSteps Runner::StartPathPhase(const RunState& state, Util::CancelToken run) {
  auto services = services_;
  PathSteps steps;

  std::vector<Collectors::SizeProbeFamily> families;
  if (V4Session) families.push_back({4, options_.Server4, *V4Session});
  if (V6Session) families.push_back({6, options_.Server6, *V6Session});
  steps.Tcp = StartStep(
      "Packet size (TCP)", 50s,
      [services, families](Util::CancelToken t) {
        return Collectors::PacketSizeTcpCollector::ProbeAllAsync(services, families, t);
      },
      [facts = Facts()](const MtuOutcome& o) { return Verdicts::PacketSizeTcpVerdict(o.MtuResults, facts); }, run);

  steps.Websites = StartStep(
      "Websites", 45s,
      [services, sites = options_.Sites, wantsIpv6 = state.WantsIpv6, ua = SiteUserAgent()](Util::CancelToken t) {
        return services->Sites(sites, wantsIpv6, ua, t);
      },
      [](const std::vector<C::SiteCheck>& s) { return Verdicts::WebsitesVerdict(s); }, run);

  // The traceroutes, then the ICMP sweeps, one after the other beside the two steps above.
  // The site addresses are resolved inside the work, which owns copies of what it needs; each
  // lookup has its own limit, so one slow name cannot use up the traceroutes' time.
  std::vector<TargetAddress> servers;
  if (state.V4Address) servers.push_back({Util::ServerLabel(), *state.V4Address});
  if (state.V6Address) servers.push_back({Util::ServerLabel(), *state.V6Address});
  std::vector<TargetAddress> sweeps;
  if (state.V4Address) sweeps.push_back({options_.Server4.Host, *state.V4Address});
  if (state.V6Address) sweeps.push_back({options_.Server6.Host, *state.V6Address});
  std::vector<std::string> traced(options_.Sites.begin(),
                                  options_.Sites.begin() + std::min<std::size_t>(3, options_.Sites.size()));
  auto trace = [services, clock = clock_, servers, traced, bothFamilies = state.V6Address.has_value()](
                   Util::CancelToken t) -> asio::awaitable<std::vector<C::TracerouteResult>> {
    std::vector<TargetAddress> targets = servers;
    for (const std::string& site : traced) {
      if (auto a = co_await ResolveOne(services, clock, site, 4, t)) targets.push_back({site, *a});
      if (bothFamilies)
        if (auto a = co_await ResolveOne(services, clock, site, 6, t)) targets.push_back({site, *a});
    }
    co_return co_await services->Traceroutes(std::move(targets), t);
  };
  auto sweep = [services, sweeps](Util::CancelToken t) { return services->MtuSweeps(sweeps, t); };
  auto background = [this, run, quick = options_.Quick, trace = std::move(trace),
                     sweep = std::move(sweep)]() mutable -> asio::awaitable<PathResults> {
    PathResults out;
    if (quick) co_return out;
    auto traceStep = Step(
        "Traceroute", 55s, std::move(trace),
        [](const std::vector<C::TracerouteResult>& r) { return Verdicts::TracerouteVerdict(r); }, run);
    out.Traces = co_await std::move(traceStep);
    auto sweepStep = Step(
        "Packet size (ICMP)", 40s, std::move(sweep),
        [](const std::vector<C::MtuSweepResult>& r) { return Verdicts::PacketSizeIcmpVerdict(r); }, run);
    out.Sweeps = co_await std::move(sweepStep);
    co_return out;
  };
  steps.Background = Start("background", std::move(background));
  return steps;
}

asio::awaitable<void> Runner::CollectPathPhaseAsync(NetworkSteps& network, PathSteps& path, Util::CancelToken run) {
  auto& client = *Report.Client;
  Collectors::DnsOutcome dns = co_await Await("DNS", network.Dns, run);
  client.DnsLookups = ToList(dns.Lookups);
  client.DnssecValidating = dns.Dnssec;

  // Packet size (TCP), then the families the client may use from now on.
  MtuOutcome mtu = co_await Await("Packet size (TCP)", path.Tcp, run);
  StoreMtuOutcome(mtu);
  auto [allow4, allow6] =
      NarrowFamilies(V4Session.has_value() || V4Reached, V6Session.has_value() || V6Reached, mtu.FamilyOk);
  Emit(std::string("narrow ") + (allow4 ? "4" : "-") + (allow6 ? "6" : "-"));
  services_->SetFamilies(allow4, allow6);

  client.Sites = ToList(co_await Await("Websites", path.Websites, run));

  PathResults traces = co_await Await("background", path.Background, run);
  client.Traceroutes = ToList(std::move(traces.Traces));
  client.MtuSweeps = ToList(std::move(traces.Sweeps));

  client.Upnp = co_await Await("Router (UPnP)", network.Upnp, run);
  if (network.Sip.Valid())
    client.Sip = ToList(co_await Await("Phone calls (SIP)", network.Sip, run));
  else
    client.Sip = ToList(std::vector<C::SipProbeSent>{});
}

}  // namespace Halvorn::Client
