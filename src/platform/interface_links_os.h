#pragma once
// The per-OS part of the getifaddrs walk: an entry that is neither IPv4 nor IPv6 (AF_LINK
// on macOS, AF_PACKET on Linux).
#include <ifaddrs.h>

#include "platform/interface_links.h"

namespace Halvorn::Client::Platform {

void ReadLinkEntry(const ifaddrs& entry, LinkInfo& link);

}  // namespace Halvorn::Client::Platform
