#pragma once
// The kernel's neighbour tables (ARP and IPv6 neighbour discovery), and the touch that
// makes the system learn a gateway's hardware address.
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "parsing/neighbour_entry.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {

class NeighbourTable {
 public:
  virtual ~NeighbourTable() = default;
  // Makes the system resolve the IPv4 neighbour `gateway` and waits at most 500 ms for its
  // entry to complete. Failures are ignored; a cancellation ends the wait.
  virtual asio::awaitable<void> TouchAsync(asio::ip::address_v4 gateway, Util::CancelToken cancel) const = 0;
  // The complete entries of both tables, IPv4 first; the interface is the device name.
  virtual asio::awaitable<std::vector<Parsing::NeighbourEntry>> ReadAsync(Util::CancelToken cancel) const = 0;
};

}  // namespace Halvorn::Client::Platform
