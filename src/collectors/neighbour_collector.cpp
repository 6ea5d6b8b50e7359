/*
 * Looks up the hardware addresses of the gateways in the system's neighbour table and files them
 * under the interfaces they belong to. CollectAsync first touches each distinct IPv4 gateway so
 * that the table can learn it, then reads the table, then matches its entries to the gateway
 * references. AllOf keeps that order: the read starts only after the last touch has ended.
 * Command-line tools do both steps on macOS and Windows, system->Neighbours does them on Linux. A
 * failed touch is ignored, as the table may hold the entry already.
 */
#include "collectors/neighbour_collector.h"

#include <algorithm>
#include <chrono>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "parsing/address_selector.h"
#include "parsing/neighbour_parsers.h"
#include "platform/neighbour_table.h"
#include "util/async.h"
#include "util/process.h"

namespace Halvorn::Client::Collectors {

namespace {

using Parsing::NeighbourEntry;

constexpr const char* WindowsArp = "C:\\Windows\\System32\\ARP.EXE";
constexpr const char* WindowsNetsh = "C:\\Windows\\System32\\netsh.exe";
constexpr const char* WindowsPing = "C:\\Windows\\System32\\PING.EXE";

// Runs the tasks at the same time and waits for all of them (each honours the caller's
// cancellation itself); the first failure is rethrown after all have ended. Counted by
// hand: Asio 1.81's ranged parallel group reads its operation list after the last
// operation may have freed it.
asio::awaitable<void> AllOf(std::vector<asio::awaitable<void>> tasks) {
  // Without tasks no handler would ever run, and the wait below would not end.
  if (tasks.empty()) co_return;
  struct State {
    std::mutex Mutex;
    std::size_t Left = 0;
    std::exception_ptr Error;
    Util::detail::Completion Done;
  };
  auto state = std::make_shared<State>();
  // The full count is set before the first task starts. If it grew with each start, a task that
  // ended early could bring it to zero while others were still to come.
  state->Left = tasks.size();
  auto executor = co_await asio::this_coro::executor;
  for (auto& task : tasks) {
    auto finished = [state](std::exception_ptr error) {
      bool last = false;
      {
        // The handlers may run on different threads, so the error and the count change under one
        // lock, and exactly one handler sees the count reach zero.
        std::lock_guard lock(state->Mutex);
        if (error && !state->Error) state->Error = error;
        last = --state->Left == 0;
      }
      if (last) state->Done.Set();
    };
    asio::co_spawn(executor, std::move(task), std::move(finished));
  }
  // This pointer refers to Done but shares ownership of the whole State, which therefore lives as
  // long as the waiter needs it.
  std::shared_ptr<Util::detail::Completion> done(state, &state->Done);
  // The wait itself ignores cancellation; otherwise it could return while tasks are still running.
  co_await Util::detail::WaitOrCancel(std::move(done), Util::CancelToken::None());
  if (state->Error) std::rethrow_exception(state->Error);
}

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
  auto executor = co_await asio::this_coro::executor;
  const bool windows = system->IsWindows();
  std::vector<std::string> arpArgs{windows ? "-a" : "-an"};
  std::vector<std::string> ndpArgs =
      windows ? std::vector<std::string>{"interface", "ipv6", "show", "neighbors"} : std::vector<std::string>{"-an"};
  auto arpTask = RunTool(system, windows ? WindowsArp : "/usr/sbin/arp", std::move(arpArgs), cancel);
  auto ndpTask = RunTool(system, windows ? WindowsNetsh : "/usr/sbin/ndp", std::move(ndpArgs), cancel);
  // The deferred operations start together in async_wait. The group yields the completion order
  // first, then an exception and a result for each operation, in the order they were passed in.
  auto [order, arpError, arp, ndpError, ndp] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(arpTask), asio::deferred),
                                                       asio::co_spawn(executor, std::move(ndpTask), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  if (arpError) std::rethrow_exception(arpError);
  if (ndpError) std::rethrow_exception(ndpError);
  std::vector<NeighbourEntry> entries;
  namespace NP = Parsing::NeighbourParsers;
  // A tool that did not run or failed adds no entries, so the other listing can still resolve its
  // own gateways.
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
  // A gateway reached through two interfaces is touched once but still gets two records below.
  // IPv6 gateways are not touched, so their entries must already be in the table.
  for (const auto& ref : scan.GatewayRefs)
    if (ref.Gateway.is_v4() && std::find(v4.begin(), v4.end(), ref.Gateway.to_v4()) == v4.end())
      v4.push_back(ref.Gateway.to_v4());
  std::vector<asio::awaitable<void>> touches;
  for (const auto& g : v4) {
    if (tools) touches.push_back(ToolTouchAsync(system, g, cancel));
    if (platform) touches.push_back(PlatformTouchAsync(system, g, cancel));
  }
  co_await AllOf(std::move(touches));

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
    // Index 12 is looked up as "12"; a reference without an index is looked up without an
    // interface.
    if (system && system->IsWindows())
      asked = g.Index ? std::optional<std::string>(std::to_string(*g.Index)) : std::nullopt;
    n.Mac = Parsing::NeighbourParsers::FindGatewayMac(entries, g.Gateway, asked);
    auto& list = scan.Interfaces[g.InterfaceIndex].GatewayNeighbours;
    // The list is created with the first gateway, so an interface that no reference points to
    // keeps its list as it was.
    if (!list) list.emplace();
    list->push_back(std::move(n));
  }
  co_return scan;
}

}  // namespace Halvorn::Client::Collectors
