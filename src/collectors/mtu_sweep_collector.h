#pragma once
// ICMP packet-size sweep toward one address.
#include <memory>
#include <string>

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
};

}  // namespace Halvorn::Client::Collectors
