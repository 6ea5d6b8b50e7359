#include "collectors/neighbour_collector.h"

#include <algorithm>
#include <chrono>

#include "parsing/address_selector.h"
#include "parsing/neighbour_parsers.h"
#include "platform/neighbour_table.h"
#include "util/async.h"
#include "util/process.h"
#include "util/task_group.h"

namespace Halvorn::Client::Collectors {

namespace {

using Parsing::NeighbourEntry;

constexpr const char* WindowsArp = "C:\\Windows\\System32\\ARP.EXE";
constexpr const char* WindowsNetsh = "C:\\Windows\\System32\\netsh.exe";
constexpr const char* WindowsPing = "C:\\Windows\\System32\\PING.EXE";

// One ping so that the system learns the gateway's hardware address; only a cancellation
// counts.
asio::awaitable<void> ToolTouchAsync(std::shared_ptr<const Platform::System> system, asio::ip::address_v4 gateway,
                                     Util::CancelToken cancel) {
  try {
    // On Windows -n is the number of echoes; elsewhere it means numeric output and -c gives the
    // number. The reply wait of 500 is in milliseconds.
    std::vector<std::string> args = system->IsWindows()
                                        ? std::vector<std::string>{"-n", "1", "-w", "500", gateway.to_string()}
                                        : std::vector<std::string>{"-n", "-c", "1", "-W", "500", gateway.to_string()};
    const char* ping = system->IsWindows() ? WindowsPing : "/sbin/ping";
    (void)co_await system->Processes->RunAsync(ping, std::move(args), std::chrono::seconds(2), cancel);
  } catch (...) {
    // A failed ping does not stop the lookup, but a cancellation must not be swallowed with it.
    if (Util::IsCancellation(std::current_exception())) throw;
  }
  cancel.ThrowIfCancellationRequested();
}

// The Linux counterpart of ToolTouchAsync, with the same rule for failures. It needs
// system->Neighbours to be set, which CollectAsync checks before creating it.
asio::awaitable<void> PlatformTouchAsync(std::shared_ptr<const Platform::System> system, asio::ip::address_v4 gateway,
                                         Util::CancelToken cancel) {
  try {
    co_await system->Neighbours->TouchAsync(gateway, cancel);
  } catch (...) {
    if (Util::IsCancellation(std::current_exception())) throw;
  }
  cancel.ThrowIfCancellationRequested();
}

// The file name and arguments are taken by value because the coroutine starts only later, inside
// the parallel group, and must own them by then.
asio::awaitable<std::optional<Util::Proc::Result>> RunTool(std::shared_ptr<const Platform::System> system,
                                                           std::string file, std::vector<std::string> args,
                                                           Util::CancelToken cancel) {
  co_return co_await system->Processes->RunAsync(std::move(file), std::move(args), std::chrono::seconds(5), cancel);
}

// The IPv4 and the IPv6 listing, read at the same time: arp and ndp on macOS, arp and netsh
// on the other system.
asio::awaitable<std::vector<NeighbourEntry>> ToolTablesAsync(std::shared_ptr<const Platform::System> system,
                                                             Util::CancelToken cancel) {
  const bool windows = system->IsWindows();
  auto tool = [system](std::string file, std::vector<std::string> args) {
    return [system, file = std::move(file), args = std::move(args)](Util::CancelToken t) {
      return RunTool(system, file, args, std::move(t));
    };
  };
  std::vector<std::string> arpArgs{windows ? "-a" : "-an"};
  std::vector<std::string> ndpArgs =
      windows ? std::vector<std::string>{"interface", "ipv6", "show", "neighbors"} : std::vector<std::string>{"-an"};
  std::vector runs{tool(windows ? WindowsArp : "/usr/sbin/arp", std::move(arpArgs)),
                   tool(windows ? WindowsNetsh : "/usr/sbin/ndp", std::move(ndpArgs))};
  // AllSettle: both listings run to their end; a failure of one is rethrown only then.
  std::vector<std::optional<Util::Proc::Result>> listings = co_await Util::AllSettled(std::move(runs), cancel);
  const std::optional<Util::Proc::Result>& arp = listings[0];
  const std::optional<Util::Proc::Result>& ndp = listings[1];
  std::vector<NeighbourEntry> entries;
  namespace NP = Parsing::NeighbourParsers;
  if (arp && arp->Ok()) entries = windows ? NP::ParseWindowsArp(arp->StdOut) : NP::ParseMacArp(arp->StdOut);
  if (ndp && ndp->Ok())
    for (auto& e : windows ? NP::ParseNetsh(ndp->StdOut) : NP::ParseNdp(ndp->StdOut)) entries.push_back(std::move(e));
  co_return entries;
}

}  // namespace

asio::awaitable<InterfaceScan> NeighbourCollector::CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                InterfaceScan scan, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  if (scan.GatewayRefs.empty()) co_return scan;
  // macOS and the other system read their tools; Linux asks its own tables.
  const bool tools = system && (system->IsMacos() || system->IsWindows()) && system->Processes;
  const bool platform = system && system->Os == Platform::OsKind::Linux && system->Neighbours;

  // The distinct IPv4 gateways are touched at the same time.
  std::vector<asio::ip::address_v4> v4;
  for (const auto& ref : scan.GatewayRefs)
    if (ref.Gateway.is_v4() && std::find(v4.begin(), v4.end(), ref.Gateway.to_v4()) == v4.end())
      v4.push_back(ref.Gateway.to_v4());
  // AllSettle: every touch runs to its end (each honours the cancellation itself), and the
  // tables are read only after the last one; the first failure is rethrown then.
  Util::TaskGroup touches(cancel, Util::JoinRule::AllSettle);
  for (const auto& g : v4) {
    if (tools) touches.Start([system, g](Util::CancelToken t) { return ToolTouchAsync(system, g, std::move(t)); });
    if (platform)
      touches.Start([system, g](Util::CancelToken t) { return PlatformTouchAsync(system, g, std::move(t)); });
  }
  co_await touches.Join();

  std::vector<NeighbourEntry> entries;
  if (tools)
    entries = co_await ToolTablesAsync(system, cancel);
  else if (platform)
    entries = co_await system->Neighbours->ReadAsync(cancel);
  cancel.ThrowIfCancellationRequested();

  for (const GatewayRef& g : scan.GatewayRefs) {
    if (g.InterfaceIndex >= scan.Interfaces.size()) continue;
    Contracts::GatewayNeighbour n;
    n.Address = Parsing::AddressText(g.Gateway);
    // The other system's listings name an interface by its index.
    std::optional<std::string> asked = g.Name;
    if (system && system->IsWindows())
      asked = g.Index ? std::optional<std::string>(std::to_string(*g.Index)) : std::nullopt;
    n.Mac = Parsing::NeighbourParsers::FindGatewayMac(entries, g.Gateway, asked);
    auto& list = scan.Interfaces[g.InterfaceIndex].GatewayNeighbours;
    if (!list) list.emplace();
    list->push_back(std::move(n));
  }
  co_return scan;
}

}  // namespace Halvorn::Client::Collectors
