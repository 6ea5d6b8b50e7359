#pragma once
// Ping check: one series per target.
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct PingTarget {
  std::string Target;  // an address text or the check server's label
  std::string Label;   // "gateway", "dns", "zelvra-edge" or "public"
  asio::ip::address Address;
  bool operator==(const PingTarget&) const = default;
};

struct PingCollector {
  // One result per target, in the targets' order.
  static asio::awaitable<std::vector<Contracts::PingResult>> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                          std::vector<PingTarget> targets,
                                                                          Util::CancelToken cancel);
  static Contracts::LatencyResult ToLatency(const Contracts::PingResult& ping);
};

}  // namespace Halvorn::Client::Collectors
