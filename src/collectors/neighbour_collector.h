#pragma once
// Gateway neighbour lookup: the gateways' hardware addresses.
#include "collectors/collector_types.h"
#include "collectors/interfaces_collector.h"

namespace Halvorn::Client::Collectors {

struct NeighbourCollector {
  // The scan with one GatewayNeighbour per gateway reference appended to its own interface
  // records. The scan is taken and returned by value: the lookup may be abandoned at its limit.
  static asio::awaitable<InterfaceScan> CollectAsync(std::shared_ptr<const Platform::System> system, InterfaceScan scan,
                                                     Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
