#include "app/runner.h"

#include <algorithm>
#include <set>

#include "api/http_error.h"
#include "collectors/bufferbloat_collector.h"
#include "util/server_label.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
using Collectors::InterfaceScan;
using Collectors::PingTarget;
using Collectors::SipTarget;
using RunnerDetail::Pending;
using RunnerDetail::Spawn;
namespace C = Contracts;

namespace {

template <class T>
C::List<T> ToList(std::vector<T> values) {
  C::List<T> out{std::in_place};
  out->reserve(values.size());
  for (auto& v : values) out->push_back(std::move(v));
  return out;
}

std::string TokenOf(const std::optional<Api::StartInfo>& s) { return s ? s->TokenText() : std::string(); }

}  // namespace

namespace RunnerDetail {
std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("could not run: ") + e.what();
  } catch (...) {
    return "could not run: unknown error";
  }
}
}  // namespace RunnerDetail

Runner::Runner(CliOptions options, ConsoleUi::Ui& ui, std::shared_ptr<RunnerServices> services, std::string userAgent,
               double timeScale)
    : options_(std::move(options)),
      ui_(ui),
      services_(std::move(services)),
      userAgent_(std::move(userAgent)),
      timeScale_(timeScale),
      shared_(std::make_shared<Shared>()) {
  shared_->Ui = &ui_;
}

Runner::~Runner() = default;

std::chrono::milliseconds Runner::Scaled(std::chrono::milliseconds limit) const {
  return std::chrono::milliseconds(static_cast<long long>(std::llround(static_cast<double>(limit.count()) * timeScale_)));
}

void Runner::Record(StepLine line) {
  {
    std::lock_guard lock(shared_->StepsMutex);
    shared_->Steps.push_back(line);
  }
  // Printed outside the list's lock; the presenter serialises its own writes.
  shared_->Ui->WriteStep(line);
}

std::vector<StepLine> Runner::Steps() const {
  std::lock_guard lock(shared_->StepsMutex);
  return shared_->Steps;
}

std::map<int, bool> Runner::FamilyOk() const {
  std::lock_guard lock(shared_->FamilyMutex);
  return shared_->FamilyOk;
}

std::map<int, C::JsonValue> Runner::MtuResults() const {
  std::lock_guard lock(shared_->MtuMutex);
  return shared_->MtuResults;
}

Verdicts::SessionFacts Runner::Facts() const {
  Verdicts::SessionFacts f;
  f.ServerReached = ServerReached;
  f.V4Reached = V4Reached;
  f.V6Reached = V6Reached;
  f.HasMainSession = MainSession.has_value();
  f.HasV4Session = V4Session.has_value();
  f.HasV6Session = V6Session.has_value();
  f.StartError = StartError;
  return f;
}

std::vector<PingTarget> Runner::PingTargets(const InterfaceScan& scan, const std::optional<Address>& v4Server,
                                            const std::optional<Address>& v6Server, bool wantsIpv6) {
  std::vector<PingTarget> out;
  auto firstGateway = [&](bool v6) -> std::optional<Address> {
    for (const auto& g : scan.GatewayAddresses)
      if (g.is_v6() == v6) return g;
    return std::nullopt;
  };
  if (auto g = firstGateway(false)) out.push_back({g->to_string(), "gateway", *g});
  if (wantsIpv6)
    if (auto g = firstGateway(true)) out.push_back({g->to_string(), "gateway", *g});
  for (const auto& d : scan.DnsServerAddresses)
    if (d.is_v4() || wantsIpv6) out.push_back({d.to_string(), "dns", d});
  if (v4Server) out.push_back({Util::ServerLabel(), "zelvra-edge", *v4Server});
  if (v6Server) out.push_back({Util::ServerLabel(), "zelvra-edge", *v6Server});
  out.push_back({"1.1.1.1", "public", asio::ip::make_address("1.1.1.1")});
  if (wantsIpv6) out.push_back({"2606:4700:4700::1111", "public", asio::ip::make_address("2606:4700:4700::1111")});
  return out;
}

std::string Runner::SiteUserAgent(std::string_view userAgent) {
  return "Mozilla/5.0 (compatible; " + std::string(userAgent.substr(0, userAgent.find(' '))) + ")";
}

std::pair<bool, bool> Runner::NarrowFamilies(bool v4Counts, bool v6Counts, const std::map<int, bool>& familyOk) {
  auto passed = [&](int family) {
    auto it = familyOk.find(family);
    return it == familyOk.end() || it->second;
  };
  const bool v4 = v4Counts && passed(4);
  const bool v6 = v6Counts && passed(6);
  if (!v4 && !v6) return {true, true};
  return {v4, v6};
}

asio::awaitable<std::optional<Runner::Address>> Runner::ResolveOneAsync(std::string host, int family,
                                                                         Util::CancelToken run) {
  std::string bare = host;
  while (!bare.empty() && bare.front() == '[') bare.erase(bare.begin());
  while (!bare.empty() && bare.back() == ']') bare.pop_back();
  boost::system::error_code ec;
  Address literal = asio::ip::make_address(bare, ec);
  if (!ec) {
    if ((family == 6) == literal.is_v6()) co_return literal;
    co_return std::nullopt;
  }
  try {
    auto services = services_;
    auto lookup = [services, bare, family](Util::CancelToken t) { return services->Resolve(bare, family, t); };
    auto addresses = co_await Util::RunAbandonableWithin(Scaled(5s), run, std::move(lookup));
    for (const auto& a : addresses)
      if ((family == 6) == a.is_v6()) co_return a;
  } catch (...) {
    // A failed lookup, its limit or a cancellation gives nothing; the next awaited step sees a
    // cancellation of the run.
  }
  co_return std::nullopt;
}

void Runner::StoreSessionFacts() {
  auto& client = *Report.Client;
  client.Ipv4Reachable = V4Session.has_value() || V4Reached;
  client.Ipv6Reachable = V6Session.has_value() || V6Reached;
  client.PreferredIpVersion = MainSession ? std::optional<std::int32_t>(MainSession->IpVersion) : std::nullopt;
  std::vector<std::string> tokens;
  for (const auto* s : {&MainSession, &V4Session, &V6Session}) {
    std::string t = TokenOf(*s);
    if (!t.empty() && std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
  }
  client.Tokens = ToList(tokens);
  client.DnsToken.reset();
  for (const auto* s : {&MainSession, &V4Session, &V6Session})
    if (*s) {
      client.DnsToken = TokenOf(*s);
      break;
    }
}

asio::awaitable<void> Runner::RunAsync(Util::CancelToken run) {
  // Everything started in this run hangs off one inner source, so that on the way out (Ctrl+C
  // or a failure) every step still running is told to stop and is settled before we return.
  Util::CancelSource inner(run);
  std::exception_ptr failure;
  try {
    co_await RunPhasesAsync(inner.Token());
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) inner.Cancel();
  for (auto& settle : settlers_) co_await settle();
  settlers_.clear();
  if (failure) {
    if (run.IsCancellationRequested()) throw Util::OperationCancelled();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> Runner::RunPhasesAsync(Util::CancelToken run) {
  auto services = services_;
  auto& client = *Report.Client;
  const CliOptions& opt = options_;
  const std::string server = opt.Server.ToString();
  const std::string server4 = opt.Server4.ToString();
  const std::string server6 = opt.Server6.ToString();

  // A step started now and awaited later; every one is settled before the run returns.
  auto start = [&](std::string name, auto makeStep) {
    Emit("start " + name);
    auto pending = Spawn(std::move(makeStep));
    Track(pending);
    return pending;
  };
  auto await = [&](std::string name, auto& pending) {
    Emit("await " + name);
    return pending.Await(run);
  };

  // The named sites.
  Report.Context->FailingSites = ToList(opt.Sites);

  // The local checks, side by side.
  auto adapters = start("Network adapters", [this, services, run]() {
    return Step(
        "Network adapters", 15s, [services](Util::CancelToken t) { return services->Interfaces(t); },
        [](const InterfaceScan& s) { return Verdicts::AdaptersVerdict(s); }, run);
  });
  auto wifi = start("Wi-Fi", [this, services, run]() {
    return Step(
        "Wi-Fi", 25s, [services](Util::CancelToken t) { return services->Wifi(t); },
        [](const std::optional<C::WifiInfo>& w) { return Verdicts::WifiVerdict(w); }, run);
  });
  auto proxy = start("Proxy settings", [this, services, run]() {
    return Step(
        "Proxy settings", 10s, [services](Util::CancelToken t) { return services->Proxy(t); },
        [](const std::optional<C::ProxyInfo>& p) { return Verdicts::ProxyVerdict(p); }, run);
  });
  auto hosts = start("Hosts file", [this, services, run]() {
    return Step(
        "Hosts file", 5s, [services](Util::CancelToken t) { return services->HostsFile(t); },
        [](const std::vector<std::string>& h) { return Verdicts::HostsVerdict(h); }, run);
  });

  // The sessions work returns everything it learnt by value; the runner stores it.
  struct Sessions {
    std::optional<Api::StartInfo> Main, V4, V6;
    bool Reached = false, V4Reached = false, V6Reached = false;
    std::optional<std::string> Error;
  };
  auto sessions = start("Zelvra test server", [this, services, run, server, server4, server6]() {
    return Step(
        "Zelvra test server", 20s,
        [services, server, server4, server6](Util::CancelToken t) -> asio::awaitable<Sessions> {
          auto m = Spawn([=] { return services->Start(server, t); });
          auto s4 = Spawn([=] { return services->Start(server4, t); });
          auto s6 = Spawn([=] { return services->Start(server6, t); });
          Api::ApiResult<Api::StartInfo> rm = co_await m.Await(t);
          Api::ApiResult<Api::StartInfo> r4 = co_await s4.Await(t);
          Api::ApiResult<Api::StartInfo> r6 = co_await s6.Await(t);
          Sessions s;
          s.Main = rm.Value;
          s.V4 = r4.Value;
          s.V6 = r6.Value;
          s.V4Reached = r4.Reached();
          s.V6Reached = r6.Reached();
          s.Reached = rm.Reached() || r4.Reached() || r6.Reached();
          s.Error = rm.Error ? rm.Error : r4.Error;
          co_return s;
        },
        [](const Sessions& s) {
          Verdicts::SessionFacts f;
          f.ServerReached = s.Reached;
          f.V4Reached = s.V4Reached;
          f.V6Reached = s.V6Reached;
          f.HasMainSession = s.Main.has_value();
          f.HasV4Session = s.V4.has_value();
          f.HasV6Session = s.V6.has_value();
          f.StartError = s.Error;
          return Verdicts::ServerVerdict(f);
        },
        run);
  });

  // The scan.
  InterfaceScan scan = co_await await("Network adapters", adapters);
  client.Interfaces = ToList(scan.Interfaces);

  // The local settings and the sessions.
  client.Wifi = co_await await("Wi-Fi", wifi);
  client.Proxy = co_await await("Proxy settings", proxy);
  client.HostsFileEntries = ToList(co_await await("Hosts file", hosts));
  Sessions s = co_await await("Zelvra test server", sessions);
  MainSession = s.Main;
  V4Session = s.V4;
  V6Session = s.V6;
  ServerReached = s.Reached;
  V4Reached = s.V4Reached;
  V6Reached = s.V6Reached;
  StartError = s.Error;

  // Session facts.
  StoreSessionFacts();

  // Does this computer have IPv6?
  bool wantsIpv6 = false;
  for (const auto& i : scan.Interfaces)
    for (const std::string& a : C::Present(i.Addresses))
      if (a.find(':') != std::string::npos) wantsIpv6 = true;

  // The family servers' addresses.
  Emit("resolve IPv4 server");
  std::optional<Address> v4Address = co_await ResolveOneAsync(opt.Server4.Host, 4, run);
  std::optional<Address> v6Address;
  if (wantsIpv6) {
    Emit("resolve IPv6 server");
    v6Address = co_await ResolveOneAsync(opt.Server6.Host, 6, run);
  }

  // The trust store loads in the background; no step line, failures ignored.
  Emit("start trust store");
  auto trust = Spawn([services, run, limit = Scaled(15s)]() -> asio::awaitable<void> {
    try {
      auto load = [services](Util::CancelToken t) { return services->LoadTrustStore(t); };
      co_await Util::RunAbandonableWithin(limit, run, std::move(load));
    } catch (...) {
      if (run.IsCancellationRequested()) throw;
    }
  });
  Track(trust);

  // The network checks that run beside the ping.
  std::vector<SipTarget> sipTargets;
  if (v4Address) {
    const auto& session = V4Session ? V4Session : MainSession;
    if (session) sipTargets.push_back({*v4Address, session->TokenText()});
  }
  if (v6Address) {
    const auto& session = V6Session ? V6Session : MainSession;
    if (session) sipTargets.push_back({*v6Address, session->TokenText()});
  }

  auto upnp = start("Router (UPnP)", [this, services, run, scan]() {
    return Step(
        "Router (UPnP)", 15s, [services, scan](Util::CancelToken t) { return services->Upnp(scan, t); },
        [](const std::optional<C::UpnpRouterInfo>& r) { return Verdicts::UpnpVerdict(r); }, run);
  });
  Pending<std::vector<C::SipProbeSent>> sip;
  if (!sipTargets.empty()) {
    sip = start("Phone calls (SIP)", [this, services, run, sipTargets, ua = userAgent_]() {
      return Step(
          "Phone calls (SIP)", 15s, [services, sipTargets, ua](Util::CancelToken t) { return services->Sip(sipTargets, ua, t); },
          [](const std::vector<C::SipProbeSent>& p) { return Verdicts::SipVerdict(p); }, run);
    });
  }
  auto dns = start("DNS", [this, services, run, scan, token = client.DnsToken, zone = opt.DnsZone, sites = opt.Sites]() {
    return Step(
        "DNS", 30s,
        [services, servers = scan.DnsServerAddresses, token, zone, sites](Util::CancelToken t) {
          return services->Dns(servers, token, zone, sites, t);
        },
        [scan](const Collectors::DnsOutcome& o) { return Verdicts::DnsVerdict(o, scan); }, run);
  });
  auto ping = start("Ping", [this, services, run, targets = PingTargets(scan, v4Address, v6Address, wantsIpv6)]() {
    return Step(
        "Ping", 25s, [services, targets](Util::CancelToken t) { return services->Ping(targets, t); },
        [](const std::vector<C::PingResult>& p) { return Verdicts::PingVerdict(p); }, run);
  });

  // Ping.
  std::vector<C::PingResult> pings = co_await await("Ping", ping);
  client.Pings = ToList(pings);

  // Gateway hardware addresses: the lookup works on its own copy of the scan, and its
  // records are taken only when it finished in time.
  Emit("gateway lookup");
  try {
    auto lookup = [services, scan](Util::CancelToken t) { return services->Neighbours(scan, t); };
    InterfaceScan withNeighbours = co_await Util::RunAbandonableWithin(Scaled(12s), run, std::move(lookup));
    if (withNeighbours.Interfaces.size() == scan.Interfaces.size()) {
      scan.Interfaces = std::move(withNeighbours.Interfaces);
      client.Interfaces = ToList(scan.Interfaces);
    }
  } catch (...) {
    if (run.IsCancellationRequested()) throw Util::OperationCancelled();
  }

  // Latency toward the check server.
  std::vector<C::LatencyResult> latency;
  for (const auto& p : pings)
    if (p.Label == "zelvra-edge") latency.push_back(Collectors::PingCollector::ToLatency(p));
  client.Latency = ToList(latency);

  // The trust store, before the website checks.
  Emit("await trust store");
  co_await trust.Await(run);

  // The path checks: packet size, websites and the traceroutes.
  const Verdicts::SessionFacts facts = Facts();
  auto tcp = start("Packet size (TCP)", [this, services, run, facts, server4, server6, v4 = V4Session, v6 = V6Session]() {
    return Step(
        "Packet size (TCP)", 50s,
        [services, server4, server6, v4, v6](Util::CancelToken t) -> asio::awaitable<MtuOutcome> {
          struct Family {
            int Version;
            std::string Server;
            Api::StartInfo Session;
          };
          std::vector<Family> families;
          if (v4) families.push_back({4, server4, *v4});
          if (v6) families.push_back({6, server6, *v6});
          using One = std::pair<bool, std::optional<C::JsonValue>>;
          std::vector<Pending<One>> runs;
          for (const auto& f : families)
            runs.push_back(Spawn([services, f, t]() -> asio::awaitable<One> {
              std::vector<std::int32_t> sizes = f.Session.Sizes();
              std::sort(sizes.begin(), sizes.end());
              bool pass = true;
              // One after another, and all of them even after one failed.
              for (std::int32_t size : sizes) {
                Api::ProbeOutcome o = co_await services->Probe(f.Server, f.Session.TokenText(), f.Session.ProbePort, size, t);
                if (!o.Complete) pass = false;
              }
              auto result = co_await services->Result(f.Server, f.Session.TokenText(), t);
              co_return One{pass, result.Value};
            }));
          MtuOutcome out;
          out.Tried = !families.empty();
          for (std::size_t i = 0; i < runs.size(); ++i) {
            One one = co_await runs[i].Await(t);
            out.FamilyOk[families[i].Version] = one.first;
            if (one.second) out.MtuResults[families[i].Version] = std::move(*one.second);
          }
          co_return out;
        },
        [facts](const MtuOutcome& o) { return Verdicts::PacketSizeTcpVerdict(o.MtuResults, facts); }, run);
  });
  auto websites = start("Websites", [this, services, run, sites = opt.Sites, wantsIpv6, ua = SiteUserAgent()]() {
    return Step(
        "Websites", 45s,
        [services, sites, wantsIpv6, ua](Util::CancelToken t) { return services->Sites(sites, wantsIpv6, ua, t); },
        [](const std::vector<C::SiteCheck>& s) { return Verdicts::WebsitesVerdict(s); }, run);
  });

  using Traces = std::pair<std::vector<C::TracerouteResult>, std::vector<C::MtuSweepResult>>;
  Emit("start background");
  auto background = Spawn([this, services, run, v4Address, v6Address, sites = opt.Sites,
                           host4 = opt.Server4.Host, host6 = opt.Server6.Host]() -> asio::awaitable<Traces> {
    Traces out;
    if (options_.Quick) co_return out;
    // The site addresses are resolved inside the work, which owns copies of what it needs. Each
    // lookup has its own 5 s limit, so one slow name cannot use up the traceroutes' time.
    auto resolveOne = [services, limit = Scaled(5s)](std::string host, int family,
                                                      Util::CancelToken t) -> asio::awaitable<std::optional<Address>> {
      try {
        auto lookup = [services, host, family](Util::CancelToken lt) { return services->Resolve(host, family, lt); };
        auto list = co_await Util::RunAbandonableWithin(limit, t, std::move(lookup));
        for (const auto& a : list)
          if ((family == 6) == a.is_v6()) co_return a;
      } catch (...) {
        t.ThrowIfCancellationRequested();
      }
      co_return std::nullopt;
    };
    auto traceStep = Step(
        "Traceroute", 55s,
        [services, v4Address, v6Address, sites, resolveOne](Util::CancelToken t) -> asio::awaitable<std::vector<C::TracerouteResult>> {
          std::vector<std::pair<std::string, Address>> targets;
          if (v4Address) targets.emplace_back(Util::ServerLabel(), *v4Address);
          if (v6Address) targets.emplace_back(Util::ServerLabel(), *v6Address);
          for (std::size_t i = 0; i < sites.size() && i < 3; ++i) {
            if (auto a = co_await resolveOne(sites[i], 4, t)) targets.emplace_back(sites[i], *a);
            if (v6Address)
              if (auto a = co_await resolveOne(sites[i], 6, t)) targets.emplace_back(sites[i], *a);
          }
          std::vector<Pending<C::TracerouteResult>> runs;
          for (const auto& [target, address] : targets)
            runs.push_back(Spawn([services, target, address, t] { return services->Traceroute(target, address, t); }));
          std::vector<C::TracerouteResult> results;
          for (auto& r : runs) results.push_back(co_await r.Await(t));
          co_return results;
        },
        [](const std::vector<C::TracerouteResult>& r) { return Verdicts::TracerouteVerdict(r); }, run);
    out.first = co_await std::move(traceStep);
    auto sweepStep = Step(
        "Packet size (ICMP)", 40s,
        [services, v4Address, v6Address, host4, host6](Util::CancelToken t) -> asio::awaitable<std::vector<C::MtuSweepResult>> {
          std::vector<Pending<C::MtuSweepResult>> runs;
          if (v4Address) runs.push_back(Spawn([=] { return services->MtuSweep(host4, *v4Address, t); }));
          if (v6Address) runs.push_back(Spawn([=] { return services->MtuSweep(host6, *v6Address, t); }));
          std::vector<C::MtuSweepResult> results;
          for (auto& r : runs) results.push_back(co_await r.Await(t));
          co_return results;
        },
        [](const std::vector<C::MtuSweepResult>& r) { return Verdicts::PacketSizeIcmpVerdict(r); }, run);
    out.second = co_await std::move(sweepStep);
    co_return out;
  });
  Track(background);

  // DNS.
  Collectors::DnsOutcome dnsOutcome = co_await await("DNS", dns);
  client.DnsLookups = ToList(dnsOutcome.Lookups);
  client.DnssecValidating = dnsOutcome.Dnssec;

  // Packet size (TCP), then narrow the families.
  MtuOutcome mtu = co_await await("Packet size (TCP)", tcp);
  {
    std::lock_guard lock(shared_->FamilyMutex);
    shared_->FamilyOk = mtu.FamilyOk;
  }
  {
    std::lock_guard lock(shared_->MtuMutex);
    shared_->MtuResults = mtu.MtuResults;
  }
  {
    auto [allow4, allow6] = NarrowFamilies(V4Session.has_value() || V4Reached, V6Session.has_value() || V6Reached, mtu.FamilyOk);
    Emit(std::string("narrow ") + (allow4 ? "4" : "-") + (allow6 ? "6" : "-"));
    services->SetFamilies(allow4, allow6);
  }

  // Websites.
  client.Sites = ToList(co_await await("Websites", websites));

  // The background task.
  Emit("await background");
  Traces traces = co_await background.Await(run);
  client.Traceroutes = ToList(std::move(traces.first));
  client.MtuSweeps = ToList(std::move(traces.second));

  // UPnP and SIP.
  client.Upnp = co_await await("Router (UPnP)", upnp);
  if (sip.Valid())
    client.Sip = ToList(co_await await("Phone calls (SIP)", sip));
  else
    client.Sip = ToList(std::vector<C::SipProbeSent>{});

  // The speed test runs alone, last.
  if (!opt.Quick && !opt.NoSpeed && ServerReached) {
    Emit("start Speed & bufferbloat");
    auto speedStep = Step(
        "Speed & bufferbloat", 45s,
        [services, server4, server6](Util::CancelToken t) -> asio::awaitable<SpeedOutcome> {
          SpeedOutcome out;
          const std::string target = services->AllowsIpv4() ? server4 : server6;
          auto session = co_await services->Start(target, t);
          if (!session.Value || session.Value->TokenText().empty()) {
            out.Note = "not available (" + session.Error.value_or("no session") + ")";
            co_return out;
          }
          try {
            out.Result = co_await services->Bufferbloat(target, *session.Value, t);
          } catch (const Api::LoadRefusedException& e) {
            if (e.Status == 429 || e.Status == 503) {
              out.Note = "the test server is busy; try again in a minute";
            } else {
              out.Note = "refused by the test server (HTTP " + std::to_string(e.Status) + ")";
              out.NoteStatus = StepStatus::Warn;
            }
          } catch (const Collectors::LoadTestFailed& e) {
            out.Note = std::string("no grade: ") + e.what();
            out.NoteStatus = StepStatus::Warn;
          } catch (const Api::HttpRequestError&) {
            out.Note = "no grade: the connection to the test server failed (" +
                       Api::CheckApi::ErrorCode(std::current_exception()) + ")";
            out.NoteStatus = StepStatus::Warn;
          }
          co_return out;
        },
        [](const SpeedOutcome& o) { return Verdicts::SpeedVerdict(o.Result, o.Note, o.NoteStatus); }, run);
    SpeedOutcome speed = co_await std::move(speedStep);
    SpeedNote = speed.Note;
    SpeedNoteStatus = speed.NoteStatus;
    client.Bufferbloat = speed.Result;
  }

  // Closing requests.
  if (client.DnsToken) {
    const std::string token = *client.DnsToken;
    Emit("start dns observations");
    auto dnsObs = Spawn([services, token, run] { return services->DnsObservations(token, run); });
    Track(dnsObs);
    Pending<Api::ApiResult<C::SiteCheckResponse>> siteObs;
    if (!opt.Sites.empty()) {
      Emit("start server sites");
      siteObs = Spawn([services, token, run, hosts = opt.Sites] { return services->ServerSites(token, hosts, run); });
      Track(siteObs);
    }
    Emit("await dns observations");
    DnsObservations = (co_await dnsObs.Await(run)).Value;
    if (siteObs.Valid()) {
      Emit("await server sites");
      auto sites = co_await siteObs.Await(run);
      if (sites.Value)
        for (const C::SiteCheck& site : C::Present(sites.Value->Sites)) ServerSites.push_back(site);
    }
  }
}

}  // namespace Halvorn::Client
