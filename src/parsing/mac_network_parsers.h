#pragma once
// Readers of the macOS listings the interface scan runs beside the enumeration: the routing
// table ("netstat -rn") for each interface's default gateways, and the resolver
// configuration ("scutil --dns") for each interface's DNS servers and search domain.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Halvorn::Client::Parsing::MacNetworkParsers {

struct DefaultRoute {
  std::string Interface;
  // The next hop; unspecified (0.0.0.0 or ::) for a route without one ("link#17").
  boost::asio::ip::address Gateway;
  // The zone of a link-local next hop ("en0" of "fe80::1%en0").
  std::optional<std::string> Zone;
  bool operator==(const DefaultRoute&) const = default;
};

// The "default" rows of the "Internet:" and "Internet6:" tables, in listing order.
std::vector<DefaultRoute> ParseDefaultRoutes(std::string_view listing);

struct InterfaceResolver {
  std::string Interface;
  std::vector<boost::asio::ip::address> Servers;
  std::vector<std::optional<std::string>> ServerZones;  // parallel to Servers
  std::optional<std::string> SearchDomain;              // "search domain[0]"
  bool operator==(const InterfaceResolver&) const = default;
};

// One entry per interface: the scoped resolver of the interface, or, when it has none,
// the first general resolver bound to it that serves every domain (no "domain" line).
std::vector<InterfaceResolver> ParseScutilDns(std::string_view listing);

}  // namespace Halvorn::Client::Parsing::MacNetworkParsers
