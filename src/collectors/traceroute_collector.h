#pragma once
// Traceroute toward one address.
#include <string>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct TracerouteCollector {
  static asio::awaitable<Contracts::TracerouteResult> TraceAsync(std::string target, asio::ip::address address,
                                                                 Util::CancelToken cancel);
};

}  // namespace Halvorn::Client::Collectors
