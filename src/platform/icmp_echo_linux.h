#pragma once
// The Linux ICMP engine: a raw socket when the process may open one (root or CAP_NET_RAW),
// else a datagram ICMP socket where net.ipv4.ping_group_range admits the process's group,
// else every echo ends as NotPermitted.
#include <memory>

#include "platform/icmp_echo.h"

namespace Halvorn::Client::Platform {

struct LinuxIcmpOptions {
  bool AllowRaw = true;  // tests and benchmarks turn it off to use the datagram sockets
  bool AllowDatagram = true;
};

std::shared_ptr<IcmpEcho> MakeLinuxIcmpEcho(LinuxIcmpOptions options = {});

}  // namespace Halvorn::Client::Platform
