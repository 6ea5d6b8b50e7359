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

}  // namespace Halvorn::Client::Parsing
