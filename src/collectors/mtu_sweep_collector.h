#pragma once
// ICMP packet-size sweep toward one address.
#include <string>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct MtuSweepCollector {
  static asio::awaitable<Contracts::MtuSweepResult> SweepAsync(std::string target, asio::ip::address address,
                                                               Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
