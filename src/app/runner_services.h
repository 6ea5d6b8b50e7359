#pragma once
// Everything the step runner and the application flow reach outside themselves: the platform
// bundle, one typed entry point per check, the system resolver and the check server. The
// program uses CollectorServices; tests hand in fakes that log every call.
//
// Work that overruns its step is abandoned while it may still be running, so every argument is
// taken by value and the services object is held by shared ownership.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "api/check_api.h"
#include "collectors/dns_collector.h"
#include "collectors/interfaces_collector.h"
#include "collectors/packet_size_tcp_collector.h"
#include "collectors/ping_collector.h"
#include "collectors/sip_collector.h"
#include "contract/report.h"
#include "platform/system.h"

namespace Halvorn::Client {

namespace asio = boost::asio;

// The size probes and the server's result (Probe, Result) come from SizeProbeServer, so the
// packet-size check runs on these services.
class RunnerServices : public Collectors::SizeProbeServer {
 public:
  using Address = asio::ip::address;
  template <class T>
  using Task = asio::awaitable<T>;

  // The platform the checks run on; its clock times every step.
  virtual std::shared_ptr<const Platform::System> System() const = 0;

  // The checks.
  virtual Task<Collectors::InterfaceScan> Interfaces(Util::CancelToken cancel) = 0;
  virtual Task<std::optional<Contracts::WifiInfo>> Wifi(Util::CancelToken cancel) = 0;
  virtual Task<std::optional<Contracts::ProxyInfo>> Proxy(Util::CancelToken cancel) = 0;
  virtual Task<std::vector<std::string>> HostsFile(Util::CancelToken cancel) = 0;
  virtual Task<void> LoadTrustStore(Util::CancelToken cancel) = 0;
  virtual Task<std::optional<Contracts::UpnpRouterInfo>> Upnp(Collectors::InterfaceScan scan,
                                                              Util::CancelToken cancel) = 0;
  virtual Task<std::vector<Contracts::SipProbeSent>> Sip(std::vector<Collectors::SipTarget> targets,
                                                         std::string userAgent, Util::CancelToken cancel) = 0;
  virtual Task<Collectors::DnsOutcome> Dns(std::vector<Address> servers, std::optional<std::string> dnsToken,
                                           std::string zone, std::vector<std::string> sites,
                                           Util::CancelToken cancel) = 0;
  virtual Task<std::vector<Contracts::PingResult>> Ping(std::vector<Collectors::PingTarget> targets,
                                                        Util::CancelToken cancel) = 0;
  // Returns the scan with the gateway neighbours appended to its interface records.
  virtual Task<Collectors::InterfaceScan> Neighbours(Collectors::InterfaceScan scan, Util::CancelToken cancel) = 0;
  virtual Task<std::vector<Contracts::SiteCheck>> Sites(std::vector<std::string> sites, bool tryIpv6,
                                                        std::string userAgent, Util::CancelToken cancel) = 0;
  // All targets at once, the results in the targets' order.
  virtual Task<std::vector<Contracts::TracerouteResult>> Traceroutes(std::vector<Collectors::TargetAddress> targets,
                                                                     Util::CancelToken cancel) = 0;
  virtual Task<std::vector<Contracts::MtuSweepResult>> MtuSweeps(std::vector<Collectors::TargetAddress> targets,
                                                                 Util::CancelToken cancel) = 0;
  virtual Task<Contracts::BufferbloatResult> Bufferbloat(Util::Url server, Api::StartInfo session,
                                                         Util::CancelToken cancel) = 0;

  // The system resolver: addresses of one family (4 or 6). Socket errors give an empty list.
  virtual Task<std::vector<Address>> Resolve(std::string host, int family, Util::CancelToken cancel) = 0;

  // The check server.
  virtual Task<Api::ApiResult<Api::StartInfo>> Start(Util::Url server, Util::CancelToken cancel) = 0;
  virtual Task<Api::ApiResult<Contracts::DnsProbeResult>> DnsObservations(std::string token,
                                                                          Util::CancelToken cancel) = 0;
  virtual Task<Api::ApiResult<Contracts::SiteCheckResponse>> ServerSites(std::string token,
                                                                         std::vector<std::string> hosts,
                                                                         Util::CancelToken cancel) = 0;
  virtual Task<Api::ApiResult<Contracts::DiagnosticReport>> Analyse(Contracts::DiagnosticReport report,
                                                                    Util::CancelToken cancel) = 0;
  virtual Task<Api::ApiResult<Contracts::ShareResponse>> Share(Contracts::DiagnosticReport report,
                                                               Util::CancelToken cancel) = 0;

  // The client's address-family policy.
  virtual void SetFamilies(bool allowIpv4, bool allowIpv6) = 0;
  virtual bool AllowsIpv4() const = 0;
};

// The real services: the collectors and one check-server client.
std::shared_ptr<RunnerServices> MakeCollectorServices(std::shared_ptr<Api::CheckApi> api,
                                                      std::shared_ptr<Api::FamilyPolicy> policy,
                                                      std::shared_ptr<const Platform::System> system);

}  // namespace Halvorn::Client
