#include "app/runner_services.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "collectors/bufferbloat_collector.h"
#include "collectors/local_settings.h"
#include "collectors/mtu_sweep_collector.h"
#include "collectors/neighbour_collector.h"
#include "collectors/sites_collector.h"
#include "collectors/traceroute_collector.h"
#include "collectors/upnp_collector.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client {

namespace {

using namespace Collectors;
using Contracts::DiagnosticReport;

// The system resolver for one family. Flags stay 0: AI_ADDRCONFIG would hide loopback-only
// answers. Errors give an empty list.
std::vector<asio::ip::address> SystemResolve(const std::string& host, int family) {
  addrinfo hints{};
  hints.ai_family = family == 6 ? AF_INET6 : AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  std::vector<asio::ip::address> out;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (addrinfo* a = list; a; a = a->ai_next) {
    std::optional<asio::ip::address> address;
    if (a->ai_family == AF_INET) {
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
      address = asio::ip::address_v4(b);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      address = asio::ip::address_v6(b, sin6->sin6_scope_id);
    }
    if (address && std::find(out.begin(), out.end(), *address) == out.end()) out.push_back(*address);
  }
  ::freeaddrinfo(list);
  return out;
}

class CollectorServices final : public RunnerServices {
 public:
  CollectorServices(std::shared_ptr<Api::CheckApi> api, std::shared_ptr<Api::FamilyPolicy> policy,
                    std::shared_ptr<const Platform::System> system)
      : api_(std::move(api)), policy_(std::move(policy)), system_(std::move(system)) {}

  Task<InterfaceScan> Interfaces(Util::CancelToken c) override { return InterfacesCollector::CollectAsync(system_, c); }
  Task<std::optional<Contracts::WifiInfo>> Wifi(Util::CancelToken c) override { return WifiCollector::CollectAsync(c); }
  Task<std::optional<Contracts::ProxyInfo>> Proxy(Util::CancelToken c) override { return ProxyCollector::CollectAsync(c); }
  Task<std::vector<std::string>> HostsFile(Util::CancelToken c) override { return HostsFileCollector::CollectAsync(c); }
  Task<void> LoadTrustStore(Util::CancelToken c) override { return TrustStore::LoadAsync(c); }
  Task<std::optional<Contracts::UpnpRouterInfo>> Upnp(InterfaceScan scan, Util::CancelToken c) override {
    co_return co_await UpnpCollector::CollectAsync(scan, c);
  }
  Task<std::vector<Contracts::SipProbeSent>> Sip(std::vector<SipTarget> t, std::string ua, Util::CancelToken c) override {
    return SipCollector::CollectAsync(std::move(t), std::move(ua), c);
  }
  Task<DnsOutcome> Dns(std::vector<Address> servers, std::optional<std::string> token, std::string zone,
                       std::vector<std::string> sites, Util::CancelToken c) override {
    return DnsCollector::CollectAsync(std::move(servers), std::move(token), std::move(zone), std::move(sites), c);
  }
  Task<std::vector<Contracts::PingResult>> Ping(std::vector<PingTarget> t, Util::CancelToken c) override {
    return PingCollector::CollectAsync(system_, std::move(t), c);
  }
  Task<InterfaceScan> Neighbours(InterfaceScan scan, Util::CancelToken c) override {
    co_await NeighbourCollector::CollectAsync(scan, c);
    co_return scan;
  }
  Task<std::vector<Contracts::SiteCheck>> Sites(std::vector<std::string> s, bool v6, std::string ua,
                                                Util::CancelToken c) override {
    return SitesCollector::CollectAsync(std::move(s), v6, std::move(ua), c);
  }
  Task<Contracts::TracerouteResult> Traceroute(std::string t, Address a, Util::CancelToken c) override {
    return TracerouteCollector::TraceAsync(system_, std::move(t), a, c);
  }
  Task<Contracts::MtuSweepResult> MtuSweep(std::string t, Address a, Util::CancelToken c) override {
    return MtuSweepCollector::SweepAsync(system_, std::move(t), a, c);
  }
  Task<Contracts::BufferbloatResult> Bufferbloat(std::string server, Api::StartInfo session, Util::CancelToken c) override {
    // The client and the session stay alive with this frame even when the step abandons it.
    auto api = api_;
    co_return co_await BufferbloatCollector::RunAsync(*api, std::move(server), session, c);
  }
  Task<std::vector<Address>> Resolve(std::string host, int family, Util::CancelToken c) override {
    // getaddrinfo blocks: it runs on the offload pool, and a cancellation returns at once.
    auto lookup = [host = std::move(host), family] { return SystemResolve(host, family); };
    co_return co_await Util::Offload(std::move(lookup), c);
  }
  Task<Api::ApiResult<Api::StartInfo>> Start(std::string server, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->StartAsync(std::move(server), c);
  }
  Task<Api::ProbeOutcome> Probe(std::string server, std::string token, std::int32_t port, std::int64_t size,
                                Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->ProbeAsync(std::move(server), std::move(token), port, size, c);
  }
  Task<Api::ApiResult<Contracts::JsonValue>> Result(std::string server, std::string token, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->ResultAsync(std::move(server), std::move(token), c);
  }
  Task<Api::ApiResult<Contracts::DnsProbeResult>> DnsObservations(std::string token, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->DnsAsync(std::move(token), c);
  }
  Task<Api::ApiResult<Contracts::SiteCheckResponse>> ServerSites(std::string token, std::vector<std::string> hosts,
                                                                 Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->SitesAsync(std::move(token), std::move(hosts), c);
  }
  Task<Api::ApiResult<DiagnosticReport>> Analyse(DiagnosticReport report, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->AnalyseAsync(std::move(report), c);
  }
  Task<Api::ApiResult<Contracts::ShareResponse>> Share(DiagnosticReport report, Util::CancelToken c) override {
    auto api = api_;
    co_return co_await api->ShareAsync(std::move(report), c);
  }
  void SetFamilies(bool v4, bool v6) override {
    policy_->AllowIpv4 = v4;
    policy_->AllowIpv6 = v6;
  }
  bool AllowsIpv4() const override { return policy_->AllowIpv4; }

 private:
  std::shared_ptr<Api::CheckApi> api_;
  std::shared_ptr<Api::FamilyPolicy> policy_;
  std::shared_ptr<const Platform::System> system_;
};

}  // namespace

std::shared_ptr<RunnerServices> MakeCollectorServices(std::shared_ptr<Api::CheckApi> api,
                                                      std::shared_ptr<Api::FamilyPolicy> policy,
                                                      std::shared_ptr<const Platform::System> system) {
  return std::make_shared<CollectorServices>(std::move(api), std::move(policy), std::move(system));
}

}  // namespace Halvorn::Client
