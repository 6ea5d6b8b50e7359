#pragma once
// The check servers the monitor watch pings, as the application hands them in.
#include "util/url.h"

namespace Halvorn::Client::Monitoring {

// The single-family check servers whose hosts the watch pings.
struct WatchServers {
  Util::Url Server4;
  Util::Url Server6;

  bool operator==(const WatchServers&) const = default;
};

}  // namespace Halvorn::Client::Monitoring
