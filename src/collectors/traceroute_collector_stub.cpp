// Not built yet: as with a missing traceroute tool (no hops, not reached).
#include "collectors/traceroute_collector.h"
#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<Contracts::TracerouteResult> TracerouteCollector::TraceAsync(std::shared_ptr<const Platform::System>,
                                                                             std::string target, asio::ip::address address,
                                                                             Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  Contracts::TracerouteResult r;
  r.Target = std::move(target);
  r.TargetAddress = address.to_string();
  r.IpVersion = address.is_v6() ? 6 : 4;
  co_return r;
}

}  // namespace Halvorn::Client::Collectors
