#pragma once
// Forward declarations shared by the collector entry points, so that the headers stay light.
// Every entry point takes the platform bundle (Platform::System) as its first parameter.
#include <memory>
#include <string>

#include <boost/asio/ip/address.hpp>

#include "util/awaitable.h"

namespace Halvorn::Contracts {
struct NetworkInterfaceInfo;
struct WifiInfo;
struct ProxyInfo;
struct UpnpRouterInfo;
struct SipProbeSent;
struct DnsLookupResult;
struct PingResult;
struct LatencyResult;
struct MtuSweepResult;
struct TracerouteResult;
struct SiteCheck;
struct BufferbloatResult;
}  // namespace Halvorn::Contracts

namespace Halvorn::Client::Util {
class CancelToken;
}

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

// A target as the report names it (an address text, a site or the server's label) and the
// address that is measured.
struct TargetAddress {
  std::string Target;
  asio::ip::address Address;
  bool operator==(const TargetAddress&) const = default;
};

}  // namespace Halvorn::Client::Collectors
