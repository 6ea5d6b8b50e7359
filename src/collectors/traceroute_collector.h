#pragma once
// Traceroute toward one address, and toward a list of them at once.
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct TracerouteCollector {
  static asio::awaitable<Contracts::TracerouteResult> TraceAsync(std::shared_ptr<const Platform::System> system,
                                                                 std::string target, asio::ip::address address,
                                                                 Util::CancelToken cancel);
  // Every target traced at once; the results in the targets' order.
  static asio::awaitable<std::vector<Contracts::TracerouteResult>> TraceAllAsync(
      std::shared_ptr<const Platform::System> system, std::vector<TargetAddress> targets, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
