#pragma once
// Which of an adapter's unicast addresses are worth reporting.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace Halvorn::Client::Parsing {

// One unicast address of an adapter, as the interface scan builds it.
struct AddressCandidate {
  boost::asio::ip::address Address;
  // The on-link prefix length; 0 or less when unknown.
  std::int32_t PrefixLength = 0;
  // How the interface part was formed; only "Random" (a temporary address) matters.
  std::optional<std::string> SuffixOrigin;
  std::optional<std::int64_t> ValidLifetimeSeconds;

  bool operator==(const AddressCandidate&) const = default;
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const AddressCandidate& value);

namespace AddressSelector {

// Every IPv4 address (loopback aside) and the best IPv6 address per /64
// prefix (loopback and link-local aside), in the input's order, each as
// "address/prefix".
std::vector<std::string> Select(const std::vector<AddressCandidate>& candidates);

// Whether `candidate` should replace `current` as its /64 prefix's choice:
// a usable prefix length (1..64) first, then a stable over a temporary
// address, then the strictly longer known lifetime.
bool IsBetter(const AddressCandidate& candidate, const AddressCandidate& current);

// "address/prefix" without any IPv6 zone; an unknown prefix is written as the
// full length of the family (32 or 128).
std::string ToCidr(const AddressCandidate& candidate);

}  // namespace AddressSelector

// The text of an address wherever the report holds one (interface records, ping and watch
// targets, lookup servers, neighbours): the usual form, an IPv6 scope id written as "%" and its
// number. The library's own text would name the interface instead, so one link-local address
// would read two ways in one report.
std::string AddressText(const boost::asio::ip::address& address);

}  // namespace Halvorn::Client::Parsing
