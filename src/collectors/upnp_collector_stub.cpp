// Not built yet: no router found.
#include "collectors/upnp_collector.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<std::optional<Contracts::UpnpRouterInfo>> UpnpCollector::CollectAsync(const InterfaceScan&,
                                                                                      Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return std::nullopt;
}

}  // namespace Halvorn::Client::Collectors
