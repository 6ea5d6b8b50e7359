#pragma once
// Readers of small macOS tool listings: hardware ports, the DHCP packet and
// the system version.

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace Halvorn::Client::Parsing::MacToolParsers {

// `networksetup -listallhardwareports`: the devices of the "Wi-Fi" and
// "AirPort" ports (names compared exactly).
std::set<std::string> ParseWifiDevices(std::string_view listing);

// `ipconfig getpacket <if>`: the address on the "server_identifier" line, or
// none (also when that line carries no value).
std::optional<std::string> ParseDhcpServer(std::string_view listing);

// `sw_vers`: "macOS 14.5 (23F79)"; none without a product version.
std::optional<std::string> ParseOsVersion(std::string_view listing);

}  // namespace Halvorn::Client::Parsing::MacToolParsers
