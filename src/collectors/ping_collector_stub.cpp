// Not built yet: every target as with a missing ping tool (nothing sent, nothing received).
#include "collectors/ping_collector.h"
#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<std::vector<Contracts::PingResult>> PingCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                                std::vector<PingTarget> targets,
                                                                                Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  std::vector<Contracts::PingResult> out;
  for (const auto& t : targets) {
    Contracts::PingResult r;
    r.Target = t.Target;
    r.Label = t.Label;
    r.IpVersion = t.Address.is_v6() ? 6 : 4;
    out.push_back(std::move(r));
  }
  co_return out;
}

}  // namespace Halvorn::Client::Collectors
