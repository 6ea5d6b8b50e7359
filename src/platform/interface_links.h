#pragma once
// The interfaces and their unicast addresses as getifaddrs lists them, grouped by name in
// the order the system gives them. On macOS the link entries add the interface type, the
// baud rate and the MTU.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/interface_source.h"

namespace Halvorn::Client::Platform {

struct LinkInfo {
  std::string Name;
  unsigned Flags = 0;  // IFF_* of the interface
  std::optional<std::int32_t> Index;
  std::vector<UnicastAddress> Addresses;
  // Link data (macOS: the AF_LINK entry's if_data).
  std::optional<int> LinkType;  // IFT_*
  std::int64_t BaudRate = 0;
  std::optional<std::int32_t> Mtu;
};

using LinkLister = std::function<std::vector<LinkInfo>()>;

// The system's list; throws InterfaceEnumerationError when getifaddrs fails.
std::vector<LinkInfo> ListSystemLinks();

// The prefix length of a netmask given as its bytes (leading one bits; 0 for none).
std::int32_t PrefixLengthOfMask(const unsigned char* bytes, std::size_t length);

}  // namespace Halvorn::Client::Platform
