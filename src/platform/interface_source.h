#pragma once
// Network-interface enumeration: per interface its name, type name, operational status,
// description, unicast addresses with prefix length, gateways, DNS servers, DNS suffix,
// link speed and, per address family, MTU and interface index.
//
// Every property read may throw when the platform cannot give it; the interface scan reads
// each one through its own guard, so one unsupported property never loses the interface.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "contract/environment_records.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {

enum class AddressFamily { V4, V6 };

struct UnicastAddress {
  asio::ip::address Address;      // IPv6 link-local addresses carry their scope id
  std::int32_t PrefixLength = 0;  // 0 when unknown
  bool operator==(const UnicastAddress&) const = default;
};

class NetworkAdapter {
 public:
  virtual ~NetworkAdapter() = default;
  virtual std::string Name() const = 0;
  // The platform's description; the name itself when it has none.
  virtual std::string Description() const = 0;
  // The portable interface-type name the classifier expects: "Ethernet", "Wireless80211",
  // "Loopback", "Ppp", "Tunnel", "Unknown", ...
  virtual std::string TypeName() const = 0;
  virtual bool IsUp() const = 0;
  virtual std::vector<UnicastAddress> UnicastAddresses() const = 0;
  // The next hops of the interface's default routes, in the platform's order; an
  // unspecified address (0.0.0.0, ::) stands for a default route without a next hop.
  virtual std::vector<asio::ip::address> Gateways() const = 0;
  virtual std::vector<asio::ip::address> DnsServers() const = 0;
  virtual std::optional<std::string> DnsSuffix() const = 0;
  // Link speed in bit/s; 0 or less when unknown.
  virtual std::int64_t SpeedBitsPerSecond() const = 0;
  virtual std::optional<std::int32_t> Mtu(AddressFamily family) const = 0;
  virtual std::optional<std::int32_t> Index(AddressFamily family) const = 0;
  // What the macOS program asks its tools for (ipconfig, netstat) where the platform keeps
  // it itself; none when it does not. (On macOS the scan also reads the gateways, DNS
  // servers and suffix with its tools; that platform's adapters report none.)
  virtual std::optional<std::string> DhcpServer() const { return std::nullopt; }
  virtual std::optional<Contracts::InterfaceCounters> Counters() const { return std::nullopt; }
};

// The enumeration itself failed (no network information at all).
class InterfaceEnumerationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // The interfaces in the platform's order; throws InterfaceEnumerationError when they
  // cannot be listed.
  virtual asio::awaitable<std::vector<std::shared_ptr<const NetworkAdapter>>> EnumerateAsync(
      Util::CancelToken cancel) const = 0;
  // For each target, the local address the system would send from (UDP connect to port
  // 53, which sends nothing); targets whose family has no route are left out.
  virtual std::vector<asio::ip::address> LocalSourceAddresses(const std::vector<asio::ip::address>& targets) const;
};

// The UDP-connect probe behind the default LocalSourceAddresses.
std::optional<asio::ip::address> LocalSourceAddressFor(const asio::ip::address& target);

}  // namespace Halvorn::Client::Platform
