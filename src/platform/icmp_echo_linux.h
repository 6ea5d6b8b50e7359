#pragma once
// The Linux ICMP engine: a raw socket when the process may open one (root or CAP_NET_RAW),
// else a datagram ICMP socket where net.ipv4.ping_group_range admits the process's group,
// else every echo ends as NotPermitted.
//
// The sockets are opened on first use and kept for the engine's life (the platform bundle
// holds one engine for the run): one per family and don't-fragment setting, since Linux
// sets the fragmentation mode per socket; the TTL travels with each packet. Every socket
// that can receive has one receive loop, which hands each reply, and each ICMP error that
// quotes one of our requests, to the echo it answers (identifier, sequence, target and
// payload tag, as the packet codec matches them). A raw socket sees every ICMP message of
// the host, so in raw mode one socket per family receives and the don't-fragment sender
// receives nothing. Everything runs on the loop: echoes start there, the receive loops are
// tasks of the loop that end with the engine (or the loop), and an answer completes its echo
// where it is read, with no hand-off; every limit is an entry on the timer table of the
// engine's clock.
#include <memory>

#include "platform/icmp_echo.h"
#include "util/clock.h"

namespace Halvorn::Client::Platform {

struct LinuxIcmpOptions {
  bool AllowRaw = true;  // tests and benchmarks turn it off to use the datagram sockets
  bool AllowDatagram = true;
  std::shared_ptr<Util::Clock> Time;  // where each echo's limit passes; the steady clock when null
};

std::shared_ptr<IcmpEcho> MakeLinuxIcmpEcho(LinuxIcmpOptions options = {});

}  // namespace Halvorn::Client::Platform
