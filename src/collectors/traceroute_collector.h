#pragma once
// Traceroute toward one address, and toward a list of them at once.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Contracts {
struct TracerouteHop;
}
namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

struct TracerouteCollector {
  // On macOS the traceroute tools; elsewhere an in-process tracer with the same probes
  // (ICMP echo, 3 per hop, 1 s wait, 30 hops) on the system's ICMP engine, at most six hops out at
  // once and the next one started as soon as one has all its answers.
  static asio::awaitable<Contracts::TracerouteResult> TraceAsync(std::shared_ptr<const Platform::System> system,
                                                                 std::string target, asio::ip::address address,
                                                                 Util::CancelToken cancel);
  // With a reaching hop, the hops up to it; without one, the hops up to the first silent one
  // after the last answer (only the first hop when none answered).
  static std::vector<Contracts::TracerouteHop> TrimHops(std::vector<Contracts::TracerouteHop> hops,
                                                        std::optional<std::int32_t> reachingTtl);
  static Contracts::TracerouteResult NewResult(std::string target, const asio::ip::address& address);
  // Every target traced at once; the results in the targets' order.
  static asio::awaitable<std::vector<Contracts::TracerouteResult>> TraceAllAsync(
      std::shared_ptr<const Platform::System> system, std::vector<TargetAddress> targets, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
