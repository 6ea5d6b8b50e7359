/*
 * Puts a run's local checks and its check-server requests behind the one RunnerServices interface.
 * Local checks go straight to static collector functions along with the shared platform object,
 * while server requests are short coroutines around the shared client. The family policy is the
 * state that links them: SetFamilies changes the same object that the client's connector reads, so
 * a choice made there applies to connections opened later. Each method that returns a task takes a
 * cancel token and passes it on.
 */
#include "app/runner_services.h"

#include "collectors/bufferbloat_collector.h"
#include "collectors/local_settings.h"
#include "collectors/mtu_sweep_collector.h"
#include "collectors/neighbour_collector.h"
#include "collectors/sites_collector.h"
#include "collectors/traceroute_collector.h"
#include "collectors/upnp_collector.h"
#include "platform/resolver.h"
#include "util/cancel.h"

namespace Halvorn::Client {

namespace {

using namespace Collectors;
using Contracts::DiagnosticReport;

// Keeps no check's result: what one step finds and another needs, such as the interface scan or
// the token, comes in as an argument.
class CollectorServices final : public RunnerServices {
 public:
  // The policy must be the very object the client's connector holds; with a separate one,
  // SetFamilies would have no effect on connections.
  CollectorServices(std::shared_ptr<Api::CheckApi> api, std::shared_ptr<Api::FamilyPolicy> policy,
                    std::shared_ptr<const Platform::System> system)
      : api_(std::move(api)), policy_(std::move(policy)), system_(std::move(system)) {}

  std::shared_ptr<const Platform::System> System() const override { return system_; }

  // Like the other plain forwards, this is no coroutine: it returns the collector's own task, so
  // no frame of this class stays suspended while the check runs.
  Task<InterfaceScan> Interfaces(Util::CancelToken c) override { return InterfacesCollector::CollectAsync(system_, c); }
  Task<std::optional<Contracts::WifiInfo>> Wifi(Util::CancelToken c) override {
    return WifiCollector::CollectAsync(system_, c);
  }
  Task<std::optional<Contracts::ProxyInfo>> Proxy(Util::CancelToken c) override {
    return ProxyCollector::CollectAsync(system_, c);
  }
  Task<std::vector<std::string>> HostsFile(Util::CancelToken c) override {
    return HostsFileCollector::CollectAsync(system_, c);
  }
  Task<void> LoadTrustStore(Util::CancelToken c) override { return TrustStore::LoadAsync(system_, c); }
  Task<std::optional<Contracts::UpnpRouterInfo>> Upnp(InterfaceScan scan, Util::CancelToken c) override {
    return UpnpCollector::CollectAsync(system_, std::move(scan), c);
  }
  Task<std::vector<Contracts::SipProbeSent>> Sip(std::vector<SipTarget> t, std::string ua,
                                                 Util::CancelToken c) override {
    return SipCollector::CollectAsync(system_, std::move(t), std::move(ua), c);
  }
  Task<DnsOutcome> Dns(std::vector<Address> servers, std::optional<std::string> token, std::string zone,
                       std::vector<std::string> sites, Util::CancelToken c) override {
    return DnsCollector::CollectAsync(system_, std::move(servers), std::move(token), std::move(zone), std::move(sites),
                                      c);
  }
  Task<std::vector<Contracts::PingResult>> Ping(std::vector<PingTarget> t, Util::CancelToken c) override {
    return PingCollector::CollectAsync(system_, std::move(t), c);
  }
  // Takes the scan by value and gives one back, so the caller must go on with the returned scan;
  // the one it passed is not updated in place.
  Task<InterfaceScan> Neighbours(InterfaceScan scan, Util::CancelToken c) override {
    return NeighbourCollector::CollectAsync(system_, std::move(scan), c);
  }
  Task<std::vector<Contracts::SiteCheck>> Sites(std::vector<std::string> s, bool v6, std::string ua,
                                                Util::CancelToken c) override {
    return SitesCollector::CollectAsync(system_, std::move(s), v6, std::move(ua), c);
  }
  Task<std::vector<Contracts::TracerouteResult>> Traceroutes(std::vector<TargetAddress> t,
                                                             Util::CancelToken c) override {
    return TracerouteCollector::TraceAllAsync(system_, std::move(t), c);
  }
  Task<std::vector<Contracts::MtuSweepResult>> MtuSweeps(std::vector<TargetAddress> t, Util::CancelToken c) override {
    return MtuSweepCollector::SweepAllAsync(system_, std::move(t), c);
  }
  Task<Contracts::BufferbloatResult> Bufferbloat(Util::Url server, Api::StartInfo session,
                                                 Util::CancelToken c) override {
    // The one collector that is given the check-server client as well as the platform.
    return BufferbloatCollector::RunAsync(system_, api_, std::move(server), std::move(session), c);
  }
  Task<std::vector<Address>> Resolve(std::string host, int family, Util::CancelToken c) override {
    // The resolver is held by this frame: an abandoned lookup may outlive the services.
    auto resolver = Platform::OrSystemResolver(system_->Lookup);
    auto found = co_await resolver->ResolveAsync(std::move(host), family, c);
    // A member of a local is not moved implicitly by co_return; without the std::move the address
    // list would be copied.
    co_return std::move(found.Addresses);
  }
  Task<Api::ApiResult<Api::StartInfo>> Start(Util::Url server, Util::CancelToken c) override {
    // A member coroutine's frame holds only a pointer to this object, so the client is copied into
    // the frame before the first wait. A request abandoned midway can then finish or unwind after
    // the services are gone. The other server calls below do the same.
    auto api = api_;
    co_return co_await api->StartAsync(std::move(server), c);
  }
  Task<Api::ProbeOutcome> Probe(Util::Url server, std::string token, std::int32_t port, std::int64_t size,
                                Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->ProbeAsync(std::move(server), std::move(token), port, size, c);
  }
  Task<Api::ApiResult<Contracts::JsonValue>> Result(Util::Url server, std::string token,
                                                    Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->ResultAsync(std::move(server), std::move(token), c);
  }
  // No URL is passed here or in the three calls below, unlike Start, Probe and Result: which
  // server is asked is left to the client.
  Task<Api::ApiResult<Contracts::DnsProbeResult>> DnsObservations(std::string token, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->DnsAsync(std::move(token), c);
  }
  Task<Api::ApiResult<Contracts::SiteCheckResponse>> ServerSites(std::string token, std::vector<std::string> hosts,
                                                                 Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->SitesAsync(std::move(token), std::move(hosts), c);
  }
  // The report is consumed, here and in Share; a caller that needs it afterwards passes a copy.
  Task<Api::ApiResult<DiagnosticReport>> Analyse(DiagnosticReport report, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->AnalyseAsync(std::move(report), c);
  }
  Task<Api::ApiResult<Contracts::ShareResponse>> Share(DiagnosticReport report, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->ShareAsync(std::move(report), c);
  }
  // Replaces both flags at once, so a later call can allow a family again. After SetFamilies(true,
  // false), AllowsIpv4 returns true and the connector finds IPv6 switched off.
  void SetFamilies(bool v4, bool v6) override {
    policy_->AllowIpv4 = v4;
    policy_->AllowIpv6 = v6;
  }
  bool AllowsIpv4() const override { return policy_->AllowIpv4; }

 private:
  std::shared_ptr<Api::CheckApi> api_;
  // Shared with the connector and never null: it is dereferenced without a check.
  std::shared_ptr<Api::FamilyPolicy> policy_;
  std::shared_ptr<const Platform::System> system_;
};

}  // namespace

// The class is local to this file, so this is how other code gets one, seen only as
// RunnerServices.
std::shared_ptr<RunnerServices> MakeCollectorServices(std::shared_ptr<Api::CheckApi> api,
                                                      std::shared_ptr<Api::FamilyPolicy> policy,
                                                      std::shared_ptr<const Platform::System> system) {
  return std::make_shared<CollectorServices>(std::move(api), std::move(policy), std::move(system));
}

}  // namespace Halvorn::Client
