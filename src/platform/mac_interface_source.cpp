/*
 * Builds one adapter object per network link by joining three sources on the interface name: the
 * link list, the routes from netstat and the resolvers from scutil. An enumeration first runs both
 * tools and fills a snapshot, then reads the links and hands each adapter its own link plus the
 * shared snapshot. The adapters' getters therefore run no tools; they search the snapshot on each
 * call. The name-to-index function travels in the snapshot and turns the zone names of IPv6
 * addresses into scope numbers.
 */
#include "platform/mac_interface_source.h"

#include <net/if.h>

#include <chrono>

#include "parsing/mac_network_parsers.h"
#include "util/process.h"

namespace Halvorn::Client::Platform {

namespace Mac = Parsing::MacNetworkParsers;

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

// Filled once per enumeration and then shared as const, so adapters of one enumeration agree with
// each other and stay usable after the source is gone.
struct MacSnapshot {
  std::vector<Mac::DefaultRoute> Routes;
  std::vector<Mac::InterfaceResolver> Resolvers;
  IndexOfName IndexOf;
};

class MacAdapter final : public NetworkAdapter {
 public:
  MacAdapter(std::shared_ptr<const MacSnapshot> snap, LinkInfo link) : snap_(std::move(snap)), link_(std::move(link)) {}

  std::string Name() const override { return link_.Name; }
  std::string Description() const override { return link_.Name; }  // macOS describes an interface by its name
  std::string TypeName() const override { return MacTypeName(link_.LinkType); }
  // Both flags are required: an interface that is enabled but not running counts as down.
  bool IsUp() const override { return (link_.Flags & IFF_UP) && (link_.Flags & IFF_RUNNING); }
  std::vector<UnicastAddress> UnicastAddresses() const override { return link_.Addresses; }

  std::vector<asio::ip::address> Gateways() const override {
    std::vector<asio::ip::address> out;
    for (const auto& r : snap_->Routes)
      if (r.Interface == link_.Name) out.push_back(Scoped(r.Gateway, r.Zone));
    return out;
  }

  std::vector<asio::ip::address> DnsServers() const override {
    std::vector<asio::ip::address> out;
    // Servers and ServerZones are parallel lists: entry i of one belongs to entry i of the other,
    // so the parser has to keep them equally long.
    if (const auto* r = Resolver())
      for (std::size_t i = 0; i < r->Servers.size(); ++i) out.push_back(Scoped(r->Servers[i], r->ServerZones[i]));
    return out;
  }

  std::optional<std::string> DnsSuffix() const override {
    const auto* r = Resolver();
    return r ? r->SearchDomain : std::nullopt;
  }

  std::int64_t SpeedBitsPerSecond() const override { return link_.BaudRate; }
  std::optional<std::int32_t> Mtu(AddressFamily) const override { return link_.Mtu; }
  std::optional<std::int32_t> Index(AddressFamily) const override {
    // The link's own index comes first and the lookup by name is the fallback. The address family
    // makes no difference here.
    if (link_.Index) return link_.Index;
    return snap_->IndexOf ? snap_->IndexOf(link_.Name) : std::nullopt;
  }

 private:
  // The first resolver entry for the interface wins. The pointer refers into the snapshot, which
  // this adapter keeps alive; null means no entry.
  const Mac::InterfaceResolver* Resolver() const {
    for (const auto& r : snap_->Resolvers)
      if (r.Interface == link_.Name) return &r;
    return nullptr;
  }

  asio::ip::address Scoped(const asio::ip::address& a, const std::optional<std::string>& zone) const {
    if (!zone || !a.is_v6() || !snap_->IndexOf) return a;
    auto v6 = a.to_v6();
    // With en0 at index 4, fe80::1 and zone "en0" become fe80::1 with scope 4. A name that can't
    // be resolved gives scope 0, which means no scope, and the address is still returned.
    v6.scope_id(static_cast<unsigned long>(snap_->IndexOf(*zone).value_or(0)));
    return v6;
  }

  std::shared_ptr<const MacSnapshot> snap_;
  LinkInfo link_;
};

class MacInterfaceSource final : public InterfaceSource {
 public:
  MacInterfaceSource(std::shared_ptr<Util::ProcessRunner> processes, LinkLister links, IndexOfName indexOf)
      : processes_(std::move(processes)), links_(std::move(links)), indexOf_(std::move(indexOf)) {
    // A caller's function takes precedence; an empty one is replaced by the system lookup.
    if (!indexOf_)
      indexOf_ = [](const std::string& name) -> std::optional<std::int32_t> {
        unsigned index = ::if_nametoindex(name.c_str());
        // if_nametoindex reports an unknown name as 0, which must not pass for a real index.
        if (index == 0) return std::nullopt;
        return static_cast<std::int32_t>(index);
      };
  }

  asio::awaitable<std::vector<std::shared_ptr<const NetworkAdapter>>> EnumerateAsync(
      Util::CancelToken cancel) const override {
    auto snap = std::make_shared<MacSnapshot>();
    snap->IndexOf = indexOf_;
    // A tool that fails leaves its part empty; the addresses still come from the link list.
    std::vector<std::string> routeArgs{"-rn"};
    auto routes =
        co_await processes_->RunAsync("/usr/sbin/netstat", std::move(routeArgs), std::chrono::seconds(5), cancel);
    if (routes && routes->Ok()) snap->Routes = Mac::ParseDefaultRoutes(routes->StdOut);
    std::vector<std::string> dnsArgs{"--dns"};
    auto dns = co_await processes_->RunAsync("/usr/sbin/scutil", std::move(dnsArgs), std::chrono::seconds(5), cancel);
    if (dns && dns->Ok()) snap->Resolvers = Mac::ParseScutilDns(dns->StdOut);
    // Checked after both tools, so a cancelled enumeration throws here instead of returning
    // adapters that merely lack gateways or servers.
    cancel.ThrowIfCancellationRequested();
    std::vector<std::shared_ptr<const NetworkAdapter>> out;
    // The snapshot must be complete by now, since adapters see it as const. Each link is moved
    // into its adapter, and the adapters keep the order of the link list.
    for (auto& link : links_()) out.push_back(std::make_shared<MacAdapter>(snap, std::move(link)));
    co_return out;
  }

 private:
  std::shared_ptr<Util::ProcessRunner> processes_;
  LinkLister links_;
  IndexOfName indexOf_;
};

}  // namespace

std::shared_ptr<InterfaceSource> MakeMacInterfaceSource(std::shared_ptr<Util::ProcessRunner> processes,
                                                        LinkLister links, IndexOfName indexOf) {
  return std::make_shared<MacInterfaceSource>(std::move(processes), std::move(links), std::move(indexOf));
}

}  // namespace Halvorn::Client::Platform
