// Not built yet: no probe could be sent, so there are no records.
#include "collectors/sip_collector.h"
#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<std::vector<Contracts::SipProbeSent>> SipCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                                 std::vector<SipTarget>, std::string,
                                                                                 Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return std::vector<Contracts::SipProbeSent>{};
}

}  // namespace Halvorn::Client::Collectors
