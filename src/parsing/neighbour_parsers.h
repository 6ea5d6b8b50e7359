#pragma once
// Readers of the neighbour tables (ARP and IPv6 neighbour discovery) and the
// choice of a gateway's hardware address.

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "parsing/neighbour_entry.h"

namespace Halvorn::Client::Parsing {

namespace NeighbourParsers {

// Six bytes separated by ":" or "-", each of one or two hex digits, written as
// two upper-case digits joined by ":". None for anything else, and for the
// all-zero and the broadcast address.
std::optional<std::string> NormalizeMac(std::string_view text);

// `arp -an` on macOS: "? (192.168.1.1) at a4:83:e7:2:3:4 on en0 ifscope [ethernet]".
std::vector<NeighbourEntry> ParseMacArp(std::string_view output);

// `ndp -an` on macOS: address (with its zone), link-layer address, interface, ...
std::vector<NeighbourEntry> ParseNdp(std::string_view output);

// Windows `arp -a`: "Interface: <addr> --- 0xb" headers, then address and MAC
// per line; the interface is the header's index written in decimal.
std::vector<NeighbourEntry> ParseWindowsArp(std::string_view output);

// Windows `netsh interface ipv6 show neighbors`: "Interface 12: ..." headers,
// then address and MAC per line.
std::vector<NeighbourEntry> ParseNetsh(std::string_view output);

// The MAC of the gateway: an entry on the asked interface decides (even when
// its MAC is absent); otherwise the one MAC that all matching entries agree on.
std::optional<std::string> FindGatewayMac(const std::vector<NeighbourEntry>& entries,
                                          const boost::asio::ip::address& gateway,
                                          const std::optional<std::string>& interfaceName);

// An address literal, with any "%zone" cut off first; the result has no scope id.
std::optional<boost::asio::ip::address> TryParseIp(std::string_view text);

// The same address without an IPv6 scope id.
boost::asio::ip::address NormalizeAddress(const boost::asio::ip::address& address);

}  // namespace NeighbourParsers

}  // namespace Halvorn::Client::Parsing
