// The first phases of a run: the local checks and the sessions, the family servers' addresses
// and the trust store.
#include "app/runner.h"
#include "util/task_group.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
using Collectors::InterfaceScan;
using RunnerDetail::ToList;
namespace C = Contracts;

asio::awaitable<void> Runner::LocalPhaseAsync(RunState& state, Util::CancelToken run) {
  auto services = services_;
  auto& client = *Report.Client;
  auto adapters = StartStep(
      "Network adapters", 15s, [services](Util::CancelToken t) { return services->Interfaces(t); },
      [](const InterfaceScan& s) { return Verdicts::AdaptersVerdict(s); }, run);
  auto wifi = StartStep(
      "Wi-Fi", 25s, [services](Util::CancelToken t) { return services->Wifi(t); },
      [](const std::optional<C::WifiInfo>& w) { return Verdicts::WifiVerdict(w); }, run);
  auto proxy = StartStep(
      "Proxy settings", 10s, [services](Util::CancelToken t) { return services->Proxy(t); },
      [](const std::optional<C::ProxyInfo>& p) { return Verdicts::ProxyVerdict(p); }, run);
  auto hosts = StartStep(
      "Hosts file", 5s, [services](Util::CancelToken t) { return services->HostsFile(t); },
      [](const std::vector<std::string>& h) { return Verdicts::HostsVerdict(h); }, run);
  // The three session requests start together and are awaited in order; the work returns
  // everything it learnt by value and the runner stores it.
  std::vector<Util::Url> servers{options_.Server, options_.Server4, options_.Server6};
  auto startSessions = [services, servers](Util::CancelToken t) -> asio::awaitable<Sessions> {
    auto start = [services](Util::Url server, Util::CancelToken c) { return services->Start(std::move(server), c); };
    std::vector<Api::ApiResult<Api::StartInfo>> r = co_await Util::WhenAllOf(servers, std::move(start), t);
    Sessions s;
    s.Main = r[0].Value;
    s.V4 = r[1].Value;
    s.V6 = r[2].Value;
    s.V4Reached = r[1].Reached();
    s.V6Reached = r[2].Reached();
    s.Reached = r[0].Reached() || r[1].Reached() || r[2].Reached();
    s.Error = r[0].Error ? r[0].Error : r[1].Error;
    co_return s;
  };
  auto sessions = StartStep(
      "Zelvra test server", 20s, std::move(startSessions),
      [](const Sessions& s) { return Verdicts::ServerVerdict(s.Facts()); }, run);

  // The scan; an empty one when the step failed.
  state.Scan = co_await Await("Network adapters", adapters, run);
  client.Interfaces = ToList(state.Scan.Interfaces);

  client.Wifi = co_await Await("Wi-Fi", wifi, run);
  client.Proxy = co_await Await("Proxy settings", proxy, run);
  client.HostsFileEntries = ToList(co_await Await("Hosts file", hosts, run));
  StoreSessions(co_await Await("Zelvra test server", sessions, run));
  StoreSessionFacts();

  // Does this computer have IPv6?
  for (const auto& i : state.Scan.Interfaces)
    for (const std::string& a : C::Present(i.Addresses))
      if (a.find(':') != std::string::npos) state.WantsIpv6 = true;
}

asio::awaitable<void> Runner::ResolveServersAsync(RunState& state, Util::CancelToken run) {
  Emit("resolve IPv4 server");
  state.V4Address = co_await ResolveOneAsync(options_.Server4.Host, 4, run);
  if (state.WantsIpv6) {
    Emit("resolve IPv6 server");
    state.V6Address = co_await ResolveOneAsync(options_.Server6.Host, 6, run);
  }
}

Util::Pending<void> Runner::StartTrustStore(Util::CancelToken run) {
  // No step line; failures and its limit are ignored, only a cancellation of the run passes.
  auto services = services_;
  auto load = [services, clock = clock_, run]() -> asio::awaitable<void> {
    try {
      auto work = [services](Util::CancelToken t) { return services->LoadTrustStore(t); };
      co_await Util::RunAbandonableWithin(clock, 15s, run, std::move(work));
    } catch (...) {
      if (run.IsCancellationRequested()) throw;
    }
  };
  return Start("trust store", std::move(load));
}

}  // namespace Halvorn::Client
