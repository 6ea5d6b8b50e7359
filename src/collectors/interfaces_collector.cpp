#include "collectors/interfaces_collector.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include "parsing/adapter_classifier.h"
#include "parsing/address_selector.h"
#include "parsing/mac_listing_parsers.h"
#include "parsing/mac_network_parsers.h"
#include "parsing/mac_tool_parsers.h"
#include "platform/interface_source.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {

namespace {

namespace Mac = Parsing::MacNetworkParsers;
using Platform::AddressFamily;
using Platform::NetworkAdapter;
using Adapters = std::vector<std::shared_ptr<const NetworkAdapter>>;

// One read of a platform property: its value, or the type's default when the platform
// cannot give it, so one unsupported property never loses the interface.
template <class Read>
auto Try(Read&& read) -> decltype(read()) {
  // Swallows every exception type, so it belongs around synchronous property reads only; an
  // awaited call must stay outside it or its cancellation would be lost.
  try {
    return read();
  } catch (...) {
    return {};
  }
}

// Asks for the interface index of the gateway's own address family, as an adapter can have a
// different index for IPv4 and IPv6.
std::optional<std::int32_t> GatewayIndex(const NetworkAdapter& adapter, const asio::ip::address& gateway) {
  const AddressFamily family = gateway.is_v6() ? AddressFamily::V6 : AddressFamily::V4;
  return Try([&] { return adapter.Index(family); });
}

// The devices of the Wi-Fi hardware ports (macOS); empty when the tool fails.
asio::awaitable<std::set<std::string>> MacWifiDevicesAsync(const Platform::System& system, Util::CancelToken cancel) {
  std::vector<std::string> args{"-listallhardwareports"};
  auto r =
      co_await system.Processes->RunAsync("/usr/sbin/networksetup", std::move(args), std::chrono::seconds(5), cancel);
  // A failed run gives an empty set, so the classifier is told for each adapter that it is not a
  // known Wi-Fi device.
  if (r && r->Ok()) co_return Parsing::MacToolParsers::ParseWifiDevices(r->StdOut);
  co_return std::set<std::string>{};
}

asio::awaitable<std::optional<std::string>> MacDhcpServerAsync(const Platform::System& system, std::string name,
                                                               Util::CancelToken cancel) {
  std::vector<std::string> args{"getpacket", std::move(name)};
  auto r = co_await system.Processes->RunAsync("/usr/sbin/ipconfig", std::move(args), std::chrono::seconds(3), cancel);
  // The output is parsed only after a run that started, ended in time and returned 0; otherwise
  // the caller leaves the DHCP fields alone.
  if (r && !r->TimedOut && r->ExitCode == 0) co_return Parsing::MacToolParsers::ParseDhcpServer(r->StdOut);
  co_return std::nullopt;
}

asio::awaitable<std::optional<Contracts::InterfaceCounters>> MacCountersAsync(const Platform::System& system,
                                                                              std::string name,
                                                                              Util::CancelToken cancel) {
  // The name is an argument of its own, so it needs no quoting.
  std::vector<std::string> args{"-I", std::move(name), "-d"};
  auto r = co_await system.Processes->RunAsync("/usr/sbin/netstat", std::move(args), std::chrono::seconds(3), cancel);
  if (r && r->Ok()) co_return Parsing::MacListingParsers::ParseCounters(r->StdOut);
  co_return std::nullopt;
}

// What macOS keeps outside its interface list: the default routes ("netstat -rn") give the
// gateways, each interface's resolver ("scutil --dns") its DNS servers and search domain.
struct MacRouting {
  std::vector<Mac::DefaultRoute> Routes;
  std::vector<Mac::InterfaceResolver> Resolvers;
};

// A tool that fails leaves its part empty; the addresses still come from the enumeration.
asio::awaitable<MacRouting> MacRoutingAsync(const Platform::System& system, Util::CancelToken cancel) {
  MacRouting routing;
  std::vector<std::string> routeArgs{"-rn"};
  auto routes =
      co_await system.Processes->RunAsync("/usr/sbin/netstat", std::move(routeArgs), std::chrono::seconds(5), cancel);
  if (routes && routes->Ok()) routing.Routes = Mac::ParseDefaultRoutes(routes->StdOut);
  std::vector<std::string> dnsArgs{"--dns"};
  auto dns =
      co_await system.Processes->RunAsync("/usr/sbin/scutil", std::move(dnsArgs), std::chrono::seconds(5), cancel);
  if (dns && dns->Ok()) routing.Resolvers = Mac::ParseScutilDns(dns->StdOut);
  co_return routing;
}

// The listings name a link-local address's zone by interface ("fe80::1%en0"); the address
// gets that interface's index as its scope, 0 when the enumeration lists no such interface.
asio::ip::address InZone(const asio::ip::address& a, const std::optional<std::string>& zone, const Adapters& adapters) {
  if (!zone || !a.is_v6()) return a;
  std::optional<std::int32_t> index;
  for (const auto& adapter : adapters)
    if (Try([&] { return adapter->Name(); }) == *zone) {
      index = Try([&] { return adapter->Index(AddressFamily::V6); });
      break;
    }
  auto v6 = a.to_v6();
  v6.scope_id(static_cast<unsigned long>(index.value_or(0)));
  return v6;
}

std::vector<asio::ip::address> MacGateways(const MacRouting& routing, const std::string& name,
                                           const Adapters& adapters) {
  std::vector<asio::ip::address> out;
  for (const auto& r : routing.Routes)
    if (r.Interface == name) out.push_back(InZone(r.Gateway, r.Zone, adapters));
  return out;
}

const Mac::InterfaceResolver* MacResolver(const MacRouting& routing, const std::string& name) {
  for (const auto& r : routing.Resolvers)
    if (r.Interface == name) return &r;
  return nullptr;
}

std::vector<asio::ip::address> MacDnsServers(const MacRouting& routing, const std::string& name,
                                             const Adapters& adapters) {
  std::vector<asio::ip::address> out;
  if (const auto* r = MacResolver(routing, name))
    for (std::size_t i = 0; i < r->Servers.size(); ++i)
      out.push_back(InZone(r->Servers[i], r->ServerZones[i], adapters));
  return out;
}

bool IsUnspecified(const asio::ip::address& a) { return a.is_unspecified(); }

// Distinct addresses of the remembered pairs, primary ones first (stable), at most `limit`.
std::vector<asio::ip::address> DistinctPrimaryFirst(std::vector<std::pair<asio::ip::address, bool>> pairs,
                                                    std::size_t limit) {
  // Partitioning before removing duplicates lets a primary entry decide the place of an address:
  // (A, no), (B, yes), (A, yes) becomes B, A, A and then B, A.
  std::stable_partition(pairs.begin(), pairs.end(), [](const auto& p) { return p.second; });
  std::vector<asio::ip::address> out;
  for (const auto& [address, primary] : pairs) {
    if (out.size() >= limit) break;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace

// The pointer refers into the vector, so it is valid only while the scan lives and its list is not
// changed.
const Contracts::NetworkInterfaceInfo* InterfaceScan::Primary() const {
  for (const auto& i : Interfaces)
    if (i.Primary) return &i;
  return nullptr;
}

asio::ip::address InterfacesCollector::Unmap(const asio::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  return address;
}

asio::awaitable<InterfaceScan> InterfacesCollector::CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                 Util::CancelToken cancel) {
  InterfaceScan scan;
  cancel.ThrowIfCancellationRequested();
  if (!system || !system->Interfaces) co_return scan;
  const bool macos = system->IsMacos() && system->Processes;

  // 1. The local addresses the system would use to reach the two public resolvers.
  std::set<asio::ip::address> local;
  const std::vector<asio::ip::address> targets{asio::ip::make_address("1.1.1.1"),
                                               asio::ip::make_address("2606:4700:4700::1111")};
  for (const auto& a : Try([&] { return system->Interfaces->LocalSourceAddresses(targets); })) local.insert(Unmap(a));

  // 2. Wi-Fi device names.
  std::set<std::string> wifiDevices;
  if (macos) wifiDevices = co_await MacWifiDevicesAsync(*system, cancel);

  // 3. The enumeration; on macOS the gateways and DNS servers come from its tools.
  MacRouting routing;
  if (macos) {
    routing = co_await MacRoutingAsync(*system, cancel);
    cancel.ThrowIfCancellationRequested();
  }
  Adapters adapters;
  try {
    adapters = co_await system->Interfaces->EnumerateAsync(cancel);
  } catch (const Platform::InterfaceEnumerationError&) {
    co_return scan;
  }

  std::vector<std::pair<asio::ip::address, bool>> gateways, dnsServers;
  for (const auto& adapterPtr : adapters) {
    cancel.ThrowIfCancellationRequested();
    const NetworkAdapter& adapter = *adapterPtr;
    Contracts::NetworkInterfaceInfo info;

    // 5b, c. The addresses come first: they are in hand, and an interface without one worth
    // reporting can never be kept, so none of its properties is read.
    std::vector<Parsing::AddressCandidate> candidates;
    for (const auto& u : Try([&] { return adapter.UnicastAddresses(); })) {
      if (local.count(Unmap(u.Address))) info.Primary = true;
      Parsing::AddressCandidate c;
      c.Address = u.Address;
      c.PrefixLength = u.PrefixLength;
      candidates.push_back(std::move(c));
    }
    const auto selected = Parsing::AddressSelector::Select(candidates);
    if (selected.empty()) continue;

    // 4. Interfaces that are not up and loopback are skipped.
    if (!Try([&] { return adapter.IsUp(); })) continue;
    const std::string typeName = Try([&] { return adapter.TypeName(); });
    if (typeName == "Loopback") continue;

    // 5a. The name as the platform gives it is what its routes and tables are matched by;
    // the record gets it as valid UTF-8.
    const std::string name = Try([&] { return adapter.Name(); });
    const std::string description = Try([&] { return adapter.Description(); });
    info.Name = Util::ToValidUtf8(name);
    if (!description.empty() && description != name) info.Description = Util::ToValidUtf8(description);
    info.Up = true;
    info.Addresses.emplace(selected.begin(), selected.end());

    // 5d, e.
    info.Type = Parsing::AdapterClassifier::Classify(typeName.empty() ? "Unknown" : typeName, name, description,
                                                     wifiDevices.count(name) > 0, info.Primary);
    if (info.Type == "loopback") continue;

    // 5f. Gateways; the reference points at the record's place in the scan (fixed up
    // after the primary interfaces are moved to the front).
    const std::size_t position = scan.Interfaces.size();
    const auto adapterGateways = macos ? MacGateways(routing, name, adapters) : Try([&] { return adapter.Gateways(); });
    for (const auto& g : adapterGateways) {
      if (IsUnspecified(g)) continue;
      info.Gateways->push_back(Parsing::AddressText(g));
      gateways.emplace_back(g, info.Primary);
      scan.GatewayRefs.push_back({position, name, GatewayIndex(adapter, g), g});
    }
    // 5g.
    const auto adapterDns = macos ? MacDnsServers(routing, name, adapters) : Try([&] { return adapter.DnsServers(); });
    for (const auto& d : adapterDns) {
      info.DnsServers->push_back(Parsing::AddressText(d));
      dnsServers.emplace_back(d, info.Primary);
    }
    // 5h.
    std::optional<std::string> suffix;
    if (macos) {
      if (const auto* r = MacResolver(routing, name)) suffix = r->SearchDomain;
    } else {
      suffix = Try([&] { return adapter.DnsSuffix(); });
    }
    if (suffix && !suffix->empty()) info.DnsSuffix = suffix;
    if (const std::int64_t speed = Try([&] { return adapter.SpeedBitsPerSecond(); }); speed > 0)
      info.SpeedMbps = speed / 1000000;
    info.Mtu = Try([&] { return adapter.Mtu(AddressFamily::V4); });
    if (!info.Mtu) info.Mtu = Try([&] { return adapter.Mtu(AddressFamily::V6); });

    // 5i. The DHCP server of primary interfaces.
    if (info.Primary) {
      std::optional<std::string> server;
      if (macos)
        server = co_await MacDhcpServerAsync(*system, name, cancel);
      else
        server = Try([&] { return adapter.DhcpServer(); });
      if (server) {
        info.DhcpEnabled = true;
        info.DhcpServers->push_back(*server);
      }
    }
    // 5j. Counters.
    if (macos)
      info.Counters = co_await MacCountersAsync(*system, name, cancel);
    else
      info.Counters = Try([&] { return adapter.Counters(); });

    scan.Interfaces.push_back(std::move(info));
  }

  // 6. Primary interfaces first, the enumeration order otherwise kept.
  std::vector<std::size_t> order(scan.Interfaces.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return scan.Interfaces[i].Primary; });
  std::vector<std::size_t> newPlace(order.size());
  std::vector<Contracts::NetworkInterfaceInfo> sorted;
  sorted.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    newPlace[order[i]] = i;
    sorted.push_back(std::move(scan.Interfaces[order[i]]));
  }
  scan.Interfaces = std::move(sorted);
  for (auto& ref : scan.GatewayRefs) ref.InterfaceIndex = newPlace[ref.InterfaceIndex];

  // 7, 8.
  scan.GatewayAddresses = DistinctPrimaryFirst(std::move(gateways), SIZE_MAX);
  scan.DnsServerAddresses = DistinctPrimaryFirst(std::move(dnsServers), 4);
  co_return scan;
}

}  // namespace Halvorn::Client::Collectors
