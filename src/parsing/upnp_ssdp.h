#pragma once
// SSDP discovery texts: the M-SEARCH request, the reading of a search reply, and the check
// that the location a reply points to lies on the local network.

#include "util/url.h"

#include <boost/asio/ip/address_v4.hpp>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Halvorn::Client::Parsing::UpnpParsers {

// The check sends one search for each, in this order.
inline constexpr std::array<std::string_view, 2> SearchTargets = {
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
};

inline constexpr std::string_view SsdpGroup = "239.255.255.250";
inline constexpr int SsdpPort = 1900;

// Largest search reply read; a longer one is not a reply we understand.
inline constexpr std::size_t MaxSearchResponseBytes = 65536;

// The M-SEARCH text: five CRLF-terminated lines and an empty line.
std::string BuildSearch(std::string_view searchTarget, int mx);

// The http LOCATION of a "HTTP/1.1 200" reply whose ST names an Internet gateway device.
std::optional<Util::Url> ParseSearchResponse(std::string_view reply);

// The address with every bit beyond the prefix length cleared (prefix clamped to 0..32).
boost::asio::ip::address_v4 NetworkOf(boost::asio::ip::address_v4 address, int prefixLength);

// Whether the location's host is an IPv4 literal that is one of the gateways or lies in the
// network of one of the "address/prefix" texts (prefix 8 to 32).
bool IsLocalLocation(const Util::Url& location, std::span<const std::string> gatewayAddresses,
                     std::span<const std::string> addressTexts);

}  // namespace Halvorn::Client::Parsing::UpnpParsers
