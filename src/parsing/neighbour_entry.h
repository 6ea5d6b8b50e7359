#pragma once
// One row of a neighbour table (ARP or IPv6 neighbour discovery): the value that the
// macOS listing parsers and the Linux neighbour reader produce and the checks consume.
#include <optional>
#include <ostream>
#include <string>

#include <boost/asio/ip/address.hpp>

namespace Halvorn::Client::Parsing {

struct NeighbourEntry {
  boost::asio::ip::address Address;
  // The interface as the listing names it (en0 on macOS, an index on Windows).
  std::optional<std::string> Interface;
  // Canonical "AA:BB:CC:DD:EE:FF", absent when the listing shows none or an unusable one.
  std::optional<std::string> Mac;

  bool operator==(const NeighbourEntry&) const = default;
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const NeighbourEntry& value);

}  // namespace Halvorn::Client::Parsing
