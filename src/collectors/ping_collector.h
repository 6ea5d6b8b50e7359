#pragma once
// Ping check: one series per target.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

struct PingTarget {
  std::string Target;  // an address text or the check server's label
  std::string Label;   // one of TargetLabel (collectors/target_list.h)
  asio::ip::address Address;
  bool operator==(const PingTarget&) const = default;
};

struct PingCollector {
  // One result per target, in the targets' order: on macOS the ping tools, one per target
  // at once; elsewhere ten rounds of echoes through the system's ICMP engine.
  static asio::awaitable<std::vector<Contracts::PingResult>> CollectAsync(
      std::shared_ptr<const Platform::System> system, std::vector<PingTarget> targets, Util::CancelToken cancel);
  static Contracts::LatencyResult ToLatency(const Contracts::PingResult& ping);
  // The result of one series from its sent count and reply times in milliseconds.
  static Contracts::PingResult BuildResult(const PingTarget& target, std::int32_t sent,
                                           std::span<const double> replies);
};

}  // namespace Halvorn::Client::Collectors
