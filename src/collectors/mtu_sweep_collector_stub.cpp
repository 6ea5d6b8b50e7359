// Not built yet: as when the ping tool cannot be started.
#include "collectors/mtu_sweep_collector.h"
#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

// Completes a sweep without probing: after the cancellation check it returns the target, the IP
// version read from the address and the status "unsupported". MaxPayload and PathMtu are not set
// here, so the status has to be read first.
asio::awaitable<Contracts::MtuSweepResult> MtuSweepCollector::SweepAsync(std::shared_ptr<const Platform::System>,
                                                                         std::string target, asio::ip::address address,
                                                                         Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  Contracts::MtuSweepResult r;
  r.Target = std::move(target);
  r.IpVersion = address.is_v6() ? 6 : 4;
  r.Status = "unsupported";
  co_return r;
}

}  // namespace Halvorn::Client::Collectors
