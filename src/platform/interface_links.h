#pragma once
// The interfaces and their unicast addresses as getifaddrs lists them, grouped by name in
// the order the system gives them. On macOS the link entries add the interface type, the
// baud rate and the MTU; on Linux the kernel's link dump adds what /sys/class/net would
// otherwise give file by file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/interface_source.h"

namespace Halvorn::Client::Platform {

// One interface's entry of the Linux kernel's link dump: the values behind
// /sys/class/net/IF/{type,operstate,ifalias,mtu,statistics/*}.
struct LinkAttributes {
  std::int64_t Type = 0;                 // ARPHRD_*
  std::string OperState;                 // "up", "down", "unknown", ... as sysfs writes it
  std::optional<std::string> Alias;      // raw bytes; none when unset
  std::optional<std::int64_t> Mtu;
  struct Statistics {
    std::uint64_t RxPackets = 0, TxPackets = 0, RxErrors = 0, TxErrors = 0, RxDropped = 0, TxDropped = 0;
  };
  std::optional<Statistics> Counters;
};

struct LinkInfo {
  std::string Name;
  unsigned Flags = 0;  // IFF_* of the interface
  std::optional<std::int32_t> Index;
  std::vector<UnicastAddress> Addresses;
  // Link data (macOS: the AF_LINK entry's if_data).
  std::optional<int> LinkType;  // IFT_*
  std::int64_t BaudRate = 0;
  std::optional<std::int32_t> Mtu;
  // Linux: the link dump's values, when the dump listed this interface.
  std::optional<LinkAttributes> Attributes;
};

using LinkLister = std::function<std::vector<LinkInfo>()>;

// The system's list; throws InterfaceEnumerationError when getifaddrs fails.
std::vector<LinkInfo> ListSystemLinks();

// The prefix length of a netmask given as its bytes (leading one bits; 0 for none).
std::int32_t PrefixLengthOfMask(const unsigned char* bytes, std::size_t length);

}  // namespace Halvorn::Client::Platform
