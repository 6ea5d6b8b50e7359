#pragma once
// Readers of the Linux kernel's and resolvers' text files: the routing tables of /proc/net,
// resolv.conf, the DHCP lease files of the common clients, /proc/net/arp and os-release.
// Pure functions of text; unusable lines are skipped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "parsing/neighbour_entry.h"

namespace Halvorn::Client::Platform::LinuxText {

struct DefaultRoute {
  std::string Interface;
  boost::asio::ip::address Gateway;  // unspecified when the route has no next hop
  std::uint32_t Metric = 0;
  bool operator==(const DefaultRoute&) const = default;
};

// /proc/net/route: the usable default routes (destination and mask 0, up, not reject).
std::vector<DefaultRoute> ParseIpv4Routes(std::string_view text);
// /proc/net/ipv6_route: the usable default routes (::/0, up, not reject). A link-local next
// hop gets no scope here; the caller sets it from the interface.
std::vector<DefaultRoute> ParseIpv6Routes(std::string_view text);

struct ResolverConfig {
  struct Server {
    boost::asio::ip::address Address;
    std::optional<std::string> Zone;  // "%eth0" of a link-local server, without the "%"
    bool operator==(const Server&) const = default;
  };
  std::vector<Server> Servers;        // in file order
  std::optional<std::string> Suffix;  // the first search domain, or the domain line (the last one wins)
  bool operator==(const ResolverConfig&) const = default;
};

// resolv.conf: "nameserver", "search" and "domain" lines; comments after "#" or ";".
ResolverConfig ParseResolvConf(std::string_view text);
// Whether the file names only the local stub resolver of systemd-resolved.
bool NamesOnlyStubResolver(const ResolverConfig& config);

// systemd-networkd and NetworkManager's internal client: "SERVER_ADDRESS=a.b.c.d".
std::optional<std::string> ParseKeyValueLease(std::string_view text);
// dhclient: the server identifier of the last lease block for `interfaceName` (a block
// without an interface line counts for every interface).
std::optional<std::string> ParseDhclientLeases(std::string_view text, std::string_view interfaceName);
// dhcpcd: the lease is the server's DHCP message; option 54 is the server identifier.
std::optional<std::string> ParseDhcpMessageServer(std::string_view bytes);

// /proc/net/arp: complete entries only (an incomplete one reads as all zeros).
std::vector<Parsing::NeighbourEntry> ParseArp(std::string_view text);

// os-release: the PRETTY_NAME value with shell quoting undone; none when absent or empty.
std::optional<std::string> ParseOsReleasePrettyName(std::string_view text);

}  // namespace Halvorn::Client::Platform::LinuxText
