#pragma once
// Gateway neighbour lookup: the gateways' hardware addresses.
#include "collectors/collector_types.h"
#include "collectors/interfaces_collector.h"

namespace Halvorn::Client::Collectors {

struct NeighbourCollector {
  // Appends one GatewayNeighbour per gateway reference to the scan's own interface records.
  static asio::awaitable<void> CollectAsync(std::shared_ptr<const Platform::System> system, InterfaceScan& scan,
                                            Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
