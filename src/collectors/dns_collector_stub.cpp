// Not built yet: no lookups recorded and no DNSSEC verdict.
#include "collectors/dns_collector.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<DnsOutcome> DnsCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                       std::vector<asio::ip::address>, std::optional<std::string>,
                                                       std::string, std::vector<std::string>, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return DnsOutcome{};
}

}  // namespace Halvorn::Client::Collectors
