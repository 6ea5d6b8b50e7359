#pragma once
// Interface scan: the adapters in use, their gateways and DNS servers. The platform lists
// the interfaces; on macOS the scan runs the tools for the rest itself (networksetup for the
// Wi-Fi devices, netstat for the default routes and counters, scutil for the resolvers,
// ipconfig for the DHCP lease), while Linux's stand-ins give it through the enumeration.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/collector_types.h"
#include "contract/report.h"
#include "platform/system.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

// One gateway of one kept interface. `InterfaceIndex` points into `InterfaceScan::Interfaces`
// (an index rather than a reference, so a copy of the scan stays self-consistent).
struct GatewayRef {
  std::size_t InterfaceIndex = 0;
  std::string Name;
  std::optional<std::int32_t> Index;
  asio::ip::address Gateway;
  bool operator==(const GatewayRef&) const = default;
};

struct InterfaceScan {
  std::vector<Contracts::NetworkInterfaceInfo> Interfaces;  // primary interfaces first
  std::vector<asio::ip::address> GatewayAddresses;          // distinct, primary first
  std::vector<asio::ip::address> DnsServerAddresses;        // distinct, primary first, at most 4
  std::vector<GatewayRef> GatewayRefs;                      // one per gateway, scan order

  // The first interface marked primary, or nullptr.
  const Contracts::NetworkInterfaceInfo* Primary() const;
};

struct InterfacesCollector {
  static asio::awaitable<InterfaceScan> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                     Util::CancelToken cancel);
  // An IPv4-mapped IPv6 address as its IPv4 address; every other address unchanged.
  static asio::ip::address Unmap(const asio::ip::address& address);
};

}  // namespace Halvorn::Client::Collectors
