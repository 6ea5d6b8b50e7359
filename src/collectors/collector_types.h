#pragma once
// Forward declarations shared by the collector entry points, so that the headers stay light.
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
