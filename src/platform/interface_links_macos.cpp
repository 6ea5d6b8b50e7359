#include <net/if.h>
#include <net/if_dl.h>
#include <sys/socket.h>

#include "platform/interface_links_os.h"

namespace Halvorn::Client::Platform {

// The AF_LINK entry carries the interface's if_data: its type, baud rate and MTU.
void ReadLinkEntry(const ifaddrs& entry, LinkInfo& link) {
  if (entry.ifa_addr == nullptr || entry.ifa_addr->sa_family != AF_LINK || entry.ifa_data == nullptr) return;
  const auto* data = static_cast<const struct if_data*>(entry.ifa_data);
  link.LinkType = static_cast<int>(data->ifi_type);
  link.BaudRate = static_cast<std::int64_t>(data->ifi_baudrate);
  link.Mtu = static_cast<std::int32_t>(data->ifi_mtu);
}

}  // namespace Halvorn::Client::Platform
