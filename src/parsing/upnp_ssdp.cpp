/*
 * Writes the SSDP search request, reads the location out of a reply, and decides whether that
 * location is on the local network. The functions are independent and keep no state:
 * ParseSearchResponse does not check where the location points, so a caller that needs a local one
 * must pass the result to IsLocalLocation.
 */
#include "parsing/upnp_ssdp.h"

#include "util/text.h"

#include <charconv>

namespace Halvorn::Client::Parsing::UpnpParsers {
namespace {

// Reads an IPv4 literal only; a host name gives none and is not looked up.
std::optional<boost::asio::ip::address_v4> ReadIpv4(std::string_view text) {
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address_v4(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

}  // namespace

std::string BuildSearch(std::string_view searchTarget, int mx) {
  std::string text = "M-SEARCH * HTTP/1.1\r\n";
  text += "HOST: ";
  text += SsdpGroup;
  text += ":" + std::to_string(SsdpPort) + "\r\n";
  text += "MAN: \"ssdp:discover\"\r\n";
  text += "MX: " + std::to_string(mx) + "\r\n";
  text += "ST: ";
  text += searchTarget;
  text += "\r\n\r\n";
  return text;
}

std::optional<Util::Url> ParseSearchResponse(std::string_view reply) {
  if (reply.empty() || reply.size() > MaxSearchResponseBytes) return std::nullopt;
  std::optional<Util::Url> location;
  bool gateway = false;
  bool first = true;
  std::size_t start = 0;
  while (start <= reply.size()) {
    const auto end = reply.find('\n', start);
    const auto line = reply.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A start equal to the size is still a valid, empty last line, so one past the size is what
    // ends the loop.
    start = end == std::string_view::npos ? reply.size() + 1 : end + 1;
    if (first) {
      first = false;
      if (line.size() < 12 || !Util::EqualsIgnoreAsciiCase(line.substr(0, 12), "http/1.1 200")) return std::nullopt;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    // Lines are cut at LF alone, so trimming also removes the CR left at the end of a value.
    // Splitting at the first colon keeps the colons of a URL in the value.
    const auto name = Util::TrimUnicode(line.substr(0, colon));
    const auto value = Util::TrimUnicode(line.substr(colon + 1));
    if (Util::EqualsIgnoreAsciiCase(name, "LOCATION")) {
      // The last LOCATION counts: a later one that is malformed or not http clears an earlier good
      // one.
      location = Util::ParseAbsoluteUrl(value);
      if (location && location->Scheme != "http") location.reset();
    } else if (Util::EqualsIgnoreAsciiCase(name, "ST")) {
      gateway = Util::ContainsIgnoreAsciiCase(value, "InternetGatewayDevice");
    }
  }
  if (!gateway) return std::nullopt;
  return location;
}

boost::asio::ip::address_v4 NetworkOf(boost::asio::ip::address_v4 address, int prefixLength) {
  if (prefixLength <= 0) return boost::asio::ip::address_v4();
  if (prefixLength >= 32) return address;
  const std::uint32_t mask = ~std::uint32_t{0} << (32 - prefixLength);
  return boost::asio::ip::address_v4(address.to_uint() & mask);
}

bool IsLocalLocation(const Util::Url& location, std::span<const std::string> gatewayAddresses,
                     std::span<const std::string> addressTexts) {
  const auto host = ReadIpv4(location.Host);
  if (!host) return false;
  for (const auto& gateway : gatewayAddresses) {
    // The host is known to be set here, so a gateway text that does not read gives none and cannot
    // match.
    if (ReadIpv4(gateway) == host) return true;
  }
  for (const std::string_view text : addressTexts) {
    const auto slash = text.find('/');
    if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) continue;
    const auto address = ReadIpv4(text.substr(0, slash));
    if (!address) continue;
    const auto prefixText = text.substr(slash + 1);
    int prefix = 0;
    const auto [ptr, ec] = std::from_chars(prefixText.data(), prefixText.data() + prefixText.size(), prefix);
    if (prefixText.empty() || ec != std::errc() || ptr != prefixText.data() + prefixText.size()) continue;
    if (prefix < 8 || prefix > 32) continue;
    if (NetworkOf(*address, prefix) == NetworkOf(*host, prefix)) return true;
  }
  return false;
}

}  // namespace Halvorn::Client::Parsing::UpnpParsers
