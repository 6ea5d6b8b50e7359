#pragma once
// UPnP router check over SSDP and SOAP on the local network.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "collectors/collector_types.h"
#include "collectors/interfaces_collector.h"
#include "parsing/upnp_parsers.h"
#include "platform/system.h"
#include "util/url.h"

namespace Halvorn::Client::Api {
class HttpClient;
}

namespace Halvorn::Client::Collectors {

struct UpnpCollector {
  // The router found on the primary interface's IPv4 network, or none.
  static asio::awaitable<std::optional<Contracts::UpnpRouterInfo>> CollectAsync(
      std::shared_ptr<const Platform::System> system, InterfaceScan scan, Util::CancelToken cancel);

  // The distinct locations of the search replies that arrived within the listening time, in
  // order of arrival; the listening time passes on `clock`.
  static asio::awaitable<std::vector<Util::Url>> DiscoverAsync(std::shared_ptr<Util::Clock> clock,
                                                               asio::ip::address_v4 local, Util::CancelToken cancel);
  // The local locations, those on a gateway first (arrival order kept among equals), at most 3.
  static std::vector<Util::Url> ChooseLocations(const std::vector<Util::Url>& arrived,
                                                const std::vector<std::string>& gateways,
                                                const std::vector<std::string>& addressTexts);
  // One argument-less action on the service's control URL: the reply's values, or an empty
  // table when there is no service or the request fails (or outlasts its limit on `clock`).
  static asio::awaitable<Parsing::UpnpParsers::SoapTable> SoapAsync(std::shared_ptr<Util::Clock> clock,
                                                                    std::shared_ptr<Api::HttpClient> http,
                                                                    std::optional<Parsing::UpnpService> service,
                                                                    std::string action, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
