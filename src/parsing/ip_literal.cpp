/*
 * Turns text into Asio addresses at two levels of strictness and sorts addresses by family.
 * ParseIpLiteral checks the shape of the text itself before the library reads it, while
 * HostLiteral strips brackets and leaves the verdict to the library. Both report a failed parse as
 * an empty optional.
 */
#include "parsing/ip_literal.h"

#include <algorithm>
#include <string>

namespace Halvorn::Client::Parsing {

namespace {

bool IsZoneChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
}

}  // namespace

std::optional<boost::asio::ip::address> ParseIpLiteral(std::string_view text) {
  // Literals are short; anything longer is not one (and is not copied).
  if (text.empty() || text.size() > 64) return std::nullopt;
  boost::system::error_code ec;
  if (text.find(':') != std::string_view::npos) {
    std::string_view body = text;
    if (const auto percent = text.find('%'); percent != std::string_view::npos) {
      const auto zone = text.substr(percent + 1);
      // The zone is checked although it is then discarded: "fe80::1%" is refused, not read as
      // "fe80::1".
      if (zone.empty() || !std::all_of(zone.begin(), zone.end(), IsZoneChar)) return std::nullopt;
      body = text.substr(0, percent);
    }
    // The zone has been cut off, so the library never looks an interface name up.
    const auto v6 = boost::asio::ip::make_address_v6(std::string(body), ec);
    if (ec) return std::nullopt;
    return boost::asio::ip::address(v6);
  }
  // Demanding three dots first refuses short forms such as "10.1", whatever the library would
  // accept.
  if (std::count(text.begin(), text.end(), '.') != 3) return std::nullopt;
  const auto v4 = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(v4);
}

bool IsOfFamily(const boost::asio::ip::address& address, int family) {
  if (family == 4) return address.is_v4();
  if (family != 6 || !address.is_v6()) return false;
  const auto bytes = address.to_v6().to_bytes();
  // ::ffff:0:0/96 (mapped) and ::/96 (compatible; :: and ::1 themselves are IPv6).
  const bool zero80 = std::all_of(bytes.begin(), bytes.begin() + 10, [](unsigned char b) { return b == 0; });
  if (!zero80) return true;
  if (bytes[10] == 0xFF && bytes[11] == 0xFF) return false;
  if (bytes[10] != 0 || bytes[11] != 0) return true;
  const bool upperZero = bytes[12] == 0 && bytes[13] == 0 && bytes[14] == 0;
  // Only :: and ::1 pass; ::2 already counts as IPv4-compatible.
  return upperZero && bytes[15] <= 1;
}

std::string_view StripBrackets(std::string_view host) {
  auto bracket = [](char c) { return c == '[' || c == ']'; };
  while (!host.empty() && bracket(host.front())) host.remove_prefix(1);
  while (!host.empty() && bracket(host.back())) host.remove_suffix(1);
  return host;
}

std::optional<boost::asio::ip::address> HostLiteral(std::string_view host) {
  host = StripBrackets(host);
  if (host.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace Halvorn::Client::Parsing
