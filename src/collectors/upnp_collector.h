#pragma once
// UPnP router check over SSDP and SOAP on the local network.
#include <optional>

#include "collectors/collector_types.h"
#include "collectors/interfaces_collector.h"

namespace Halvorn::Client::Collectors {

struct UpnpCollector {
  static asio::awaitable<std::optional<Contracts::UpnpRouterInfo>> CollectAsync(
      std::shared_ptr<const Platform::System> system, InterfaceScan scan, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
