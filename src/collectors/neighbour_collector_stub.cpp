// Not built yet: as with a missing neighbour-table tool, each gateway gets a record without MAC.
#include "collectors/neighbour_collector.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<InterfaceScan> NeighbourCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                InterfaceScan scan, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  for (const GatewayRef& g : scan.GatewayRefs) {
    if (g.InterfaceIndex >= scan.Interfaces.size()) continue;
    Contracts::GatewayNeighbour n;
    n.Address = g.Gateway.to_string();
    auto& list = scan.Interfaces[g.InterfaceIndex].GatewayNeighbours;
    if (!list) list.emplace();
    list->push_back(std::move(n));
  }
  co_return scan;
}

}  // namespace Halvorn::Client::Collectors
