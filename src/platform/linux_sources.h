#pragma once
// The Linux stand-ins for the macOS facilities. Each reads its files below `root` ("/" in
// the program), so tests point it at a fixture tree of /sys, /proc, /etc, /run and
// /var/lib in their own folder. Built only on Linux.
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>

#include "platform/interface_links.h"

namespace Halvorn::Client::Util {
class Clock;
class ProcessRunner;
}  // namespace Halvorn::Client::Util

namespace Halvorn::Client::Platform {

class InterfaceSource;
class NeighbourTable;
class IcmpEcho;
class WifiSource;
class ProxyEnvironment;
class OsDescription;
class TrustStoreSource;

// ListSystemLinks with each interface's entry of the kernel's link dump (one netlink dump
// for all of them); an interface the dump does not list keeps no attributes.
std::vector<LinkInfo> ListSystemLinksWithAttributes();
// getifaddrs and the kernel's link dump (or `links` in tests), /sys/class/net for what a
// link's entry does not carry (the link speed, the Wi-Fi probe, all of it for a link listed
// without attributes), the default routes of /proc/net, resolv.conf and the DHCP lease files.
// Per-interface files are read only when the scan asks for the property.
std::shared_ptr<InterfaceSource> MakeLinuxInterfaceSource(std::filesystem::path root = "/",
                                                          LinkLister links = ListSystemLinksWithAttributes);
// /proc/net/arp and the kernel's IPv6 neighbour table (netlink).
// The touch is one echo through `icmp`, or a datagram to the discard port without an engine;
// its wait for the entry runs on `clock` (the steady clock when null).
std::shared_ptr<NeighbourTable> MakeLinuxNeighbourTable(std::filesystem::path root = "/",
                                                        std::shared_ptr<IcmpEcho> icmp = nullptr,
                                                        std::shared_ptr<Util::Clock> clock = nullptr);
// The wireless interface of /sys/class/net: `iw dev IF link` when iw is installed, else
// /proc/net/wireless.
std::shared_ptr<WifiSource> MakeLinuxWifiSource(std::shared_ptr<Util::ProcessRunner> processes,
                                                std::filesystem::path root = "/");
// The process environment's proxy variables.
std::shared_ptr<ProxyEnvironment> MakeEnvironmentProxy();
// /etc/os-release (or /usr/lib/os-release) and uname.
std::shared_ptr<OsDescription> MakeLinuxOsDescription(std::filesystem::path root = "/");
// The packaged Mozilla roots, /usr/share/ca-certificates/mozilla/*.crt.
std::shared_ptr<TrustStoreSource> MakeMozillaTrustStoreSource(std::filesystem::path root = "/");

// The neighbour touch: one datagram to the gateway's discard port, which makes the kernel
// resolve the neighbour.
void SendNeighbourTouch(const boost::asio::ip::address_v4& gateway);

// Joins an absolute system path below root ("/" leaves it as it is).
std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolute);

}  // namespace Halvorn::Client::Platform
