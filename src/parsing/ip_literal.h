#pragma once
// Strict reading of IP address literals as tools print them.

#include <optional>
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace Halvorn::Client::Parsing {

// An IPv4 dotted quad (exactly four decimal parts) or an IPv6 literal,
// optionally followed by "%" and a zone of letters, digits, ".", "_" or "-".
// The result never carries a scope id. Host names, bracketed or parenthesised
// addresses and partial addresses give none.
std::optional<boost::asio::ip::address> ParseIpLiteral(std::string_view text);

// Whether `address` belongs to family 4 or 6 for the checks of that family. An IPv4-mapped
// (::ffff:a.b.c.d) or IPv4-compatible (::a.b.c.d) address is an IPv4 destination in IPv6
// notation: a connection to it sends no IPv6 packet, so it is of neither family here.
bool IsOfFamily(const boost::asio::ip::address& address, int family);

// A host as a URL or an option carries it, without every leading and trailing "[" and "]":
// "[2001:db8::1]" gives "2001:db8::1".
std::string_view StripBrackets(std::string_view host);

// The host without its brackets as an IP address literal (a numeric IPv6 zone included);
// none for a name or an empty host.
std::optional<boost::asio::ip::address> HostLiteral(std::string_view host);

}  // namespace Halvorn::Client::Parsing
