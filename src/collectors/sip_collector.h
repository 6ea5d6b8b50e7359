#pragma once
// SIP OPTIONS probes to the check server's ports 5060 and 5062.
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct SipTarget {
  asio::ip::address Server;
  std::string Token;  // the session token carried in the probe
  bool operator==(const SipTarget&) const = default;
};

struct SipCollector {
  // For each target in order, the records of its ports in order (5060 first).
  static asio::awaitable<std::vector<Contracts::SipProbeSent>> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                            std::vector<SipTarget> targets,
                                                                            std::string userAgent,
                                                                            Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
