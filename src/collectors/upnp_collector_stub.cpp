// Not built yet: no router found.
#include "collectors/upnp_collector.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<std::optional<Contracts::UpnpRouterInfo>> UpnpCollector::CollectAsync(
    std::shared_ptr<const Platform::System>, InterfaceScan, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return std::nullopt;
}

}  // namespace Halvorn::Client::Collectors
