#pragma once
// Website checks: resolution, TCP 443, TLS and an HTTP answer, per host and family.
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct SitesCollector {
  static asio::awaitable<std::vector<Contracts::SiteCheck>> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                         std::vector<std::string> sites,
                                                                         bool tryIpv6, std::string userAgent,
                                                                         Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
