#pragma once
// ICMP packet-size sweep toward one address, and toward a list of them at once.
#include <memory>
#include <string>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

struct MtuSweepCollector {
  // On macOS don't-fragment pings with the ping tools; elsewhere don't-fragment echoes in
  // probe mode through the system's ICMP engine.
  static asio::awaitable<Contracts::MtuSweepResult> SweepAsync(std::shared_ptr<const Platform::System> system,
                                                               std::string target, asio::ip::address address,
                                                               Util::CancelToken cancel);
  // Every target swept at once; the results in the targets' order.
  static asio::awaitable<std::vector<Contracts::MtuSweepResult>> SweepAllAsync(
      std::shared_ptr<const Platform::System> system, std::vector<TargetAddress> targets, Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
