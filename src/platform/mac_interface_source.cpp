/*
 * Turns the links a lister returns into adapters the interface scan can query. Each enumeration
 * calls the lister again and moves every link into an adapter of its own, so an adapter is a
 * snapshot: later changes on the system do not show in it. The one answer that may be fetched
 * later is the index, looked up by name when the link carries none.
 */
#include "platform/mac_interface_source.h"

#include <net/if.h>

namespace Halvorn::Client::Platform {

std::string MacTypeName(std::optional<int> linkType) {
  if (!linkType) return "Unknown";
  switch (*linkType) {
    case 0x06: return "Ethernet";  // IFT_ETHER (Wi-Fi too: the hardware ports tell them apart)
    case 0x18: return "Loopback";  // IFT_LOOP
    case 0x17: return "Ppp";       // IFT_PPP
    case 0x37:
    case 0x39: return "Tunnel";         // IFT_GIF, IFT_STF
    case 0x47: return "Wireless80211";  // IFT_IEEE80211
    case 0xff: return "Wwanpp";         // IFT_CELLULAR
    default: return "Unknown";          // utun (IFT_OTHER), bridges, ...
  }
}

namespace {

class MacAdapter final : public NetworkAdapter {
 public:
  MacAdapter(LinkInfo link, IndexOfName indexOf) : link_(std::move(link)), indexOf_(std::move(indexOf)) {}

  std::string Name() const override { return link_.Name; }
  std::string Description() const override { return link_.Name; }  // macOS describes an interface by its name
  std::string TypeName() const override { return MacTypeName(link_.LinkType); }
  // Both flags are needed: an enabled port without a cable is typically IFF_UP but not
  // IFF_RUNNING, and counts as down.
  bool IsUp() const override { return (link_.Flags & IFF_UP) && (link_.Flags & IFF_RUNNING); }
  std::vector<UnicastAddress> UnicastAddresses() const override { return link_.Addresses; }
  // The scan reads these from "netstat -rn" and "scutil --dns".
  std::vector<asio::ip::address> Gateways() const override { return {}; }
  std::vector<asio::ip::address> DnsServers() const override { return {}; }
  std::optional<std::string> DnsSuffix() const override { return std::nullopt; }
  std::int64_t SpeedBitsPerSecond() const override { return link_.BaudRate; }
  std::optional<std::int32_t> Mtu(AddressFamily) const override { return link_.Mtu; }
  std::optional<std::int32_t> Index(AddressFamily) const override {
    // The link's own index wins, whatever the address family; the lookup by name runs at each call
    // and may find nothing.
    if (link_.Index) return link_.Index;
    return indexOf_(link_.Name);
  }

 private:
  LinkInfo link_;
  IndexOfName indexOf_;
};

class MacInterfaceSource final : public InterfaceSource {
 public:
  MacInterfaceSource(LinkLister links, IndexOfName indexOf) : links_(std::move(links)), indexOf_(std::move(indexOf)) {
    // Calling an empty std::function throws, so the default is put in here and the adapters can
    // call theirs unchecked.
    if (!indexOf_)
      indexOf_ = [](const std::string& name) -> std::optional<std::int32_t> {
        unsigned index = ::if_nametoindex(name.c_str());
        // if_nametoindex reports failure as 0, which is no valid index.
        if (index == 0) return std::nullopt;
        return static_cast<std::int32_t>(index);
      };
  }

  asio::awaitable<std::vector<std::shared_ptr<const NetworkAdapter>>> EnumerateAsync(
      Util::CancelToken cancel) const override {
    cancel.ThrowIfCancellationRequested();
    std::vector<std::shared_ptr<const NetworkAdapter>> out;
    // Each adapter gets its own copy of the lookup, so it can outlive this source.
    for (auto& link : links_()) out.push_back(std::make_shared<MacAdapter>(std::move(link), indexOf_));
    co_return out;
  }

 private:
  LinkLister links_;
  IndexOfName indexOf_;
};

}  // namespace

std::shared_ptr<InterfaceSource> MakeMacInterfaceSource(LinkLister links, IndexOfName indexOf) {
  return std::make_shared<MacInterfaceSource>(std::move(links), std::move(indexOf));
}

}  // namespace Halvorn::Client::Platform
