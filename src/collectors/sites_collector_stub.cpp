// Not built yet: no website checks were made.
#include "collectors/sites_collector.h"
#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

// The lookup inputs have no names because the body reads none of them; only the token is used.
asio::awaitable<std::vector<Contracts::SiteCheck>> SitesCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                                std::vector<std::string>, bool,
                                                                                std::string, Util::CancelToken cancel) {
  // A token already cancelled throws here, so the caller sees a cancellation and not an empty
  // list.
  cancel.ThrowIfCancellationRequested();
  co_return std::vector<Contracts::SiteCheck>{};
}

}  // namespace Halvorn::Client::Collectors
