#pragma once
// The addresses a run pings and traces and a watch follows, and how a configured host becomes
// one address: shared by the step runner and the monitor so that both name and pick their
// targets alike.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "collectors/interfaces_collector.h"
#include "collectors/ping_collector.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

// The targets' labels, as the report records them.
namespace TargetLabel {
inline constexpr const char* Gateway = "gateway";
inline constexpr const char* Dns = "dns";
inline constexpr const char* Server = "zelvra-edge";
inline constexpr const char* Public = "public";
}  // namespace TargetLabel

// The public resolver's addresses, pinged on every run.
inline constexpr const char* PublicV4Text = "1.1.1.1";
inline constexpr const char* PublicV6Text = "2606:4700:4700::1111";

// Who the list is for: the run's ping check and traceroutes, or the watch before the checks.
enum class TargetUse { Run, Watch };

// The targets in their fixed order. For a run: the first IPv4 gateway, the first IPv6 gateway,
// every DNS server, the IPv4 and IPv6 servers (named by the server label), the public IPv4
// and IPv6 addresses; IPv6 gateways, DNS servers and the public IPv6 address only when
// `ipv6` is set. For a watch: the first IPv4 and IPv6 gateways, the two servers, the public
// IPv4 address and the first DNS server, whatever `ipv6` says (the watch filters them itself).
std::vector<PingTarget> TargetList(const InterfaceScan& scan, const std::optional<asio::ip::address>& server4,
                                   const std::optional<asio::ip::address>& server6, bool ipv6, TargetUse use);

// A lookup of one family: the resolver's addresses of `host`, in its order.
using FamilyLookup =
    std::function<asio::awaitable<std::vector<asio::ip::address>>(std::string host, int family, Util::CancelToken)>;

// The host without its brackets as a literal of `family` (a literal of the other family gives
// none, without a lookup); otherwise the first address of that family that `lookup` returns
// for the bare name, or none (also for an empty host). The lookup's failures pass on.
asio::awaitable<std::optional<asio::ip::address>> LiteralOrLookupAsync(std::string host, int family,
                                                                       FamilyLookup lookup, Util::CancelToken cancel);

}  // namespace Halvorn::Client::Collectors
