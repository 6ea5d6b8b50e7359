// Not built yet: the scan finds nothing, as a failed interface enumeration does.
#include "collectors/interfaces_collector.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<InterfaceScan> InterfacesCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                 Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return InterfaceScan{};
}

}  // namespace Halvorn::Client::Collectors
