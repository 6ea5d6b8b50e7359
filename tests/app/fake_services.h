#pragma once
// Fake checks and a fake check server for the runner and flow tests. Every call is logged;
// each entry point's behaviour can be replaced per test. The platform is a test one whose
// clock is virtual: step limits pass only when a test advances it.
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app/runner_services.h"
#include "platform/browser_opener.h"
#include "platform/system.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/task_group.h"
#include "util/cancel.h"

namespace Halvorn::Client::Testing {

namespace C = Contracts;
using Collectors::DnsOutcome;
using Collectors::InterfaceScan;

// Records the links it is asked to open instead of starting a browser.
class RecordingBrowser final : public Platform::BrowserOpener {
 public:
  void Open(std::string_view url) override {
    std::lock_guard lock(mutex_);
    opened_.emplace_back(url);
  }
  std::vector<std::string> Opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Waits an hour of real time and ignores its token: work that never completes in time.
inline asio::awaitable<void> Hang(std::chrono::milliseconds d = std::chrono::hours(1)) {
  // A fresh token with no link to the caller's, so cancelling the run does not shorten the delay.
  Util::CancelToken never;
  co_await Util::Delay(d, never);
}

// Waits, ignoring its token, until `clock` reads `at` (its start plus some virtual time).
inline asio::awaitable<void> SleepUntil(std::shared_ptr<ZcTest::VirtualClock> clock, Util::Clock::TimePoint at) {
  Util::CancelToken never;
  // Rounds up: with 1.2 ms left it waits 2 ms, while rounding down would wake before `at`.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(at - clock->Now());
  // The clock may already be past `at`, which makes `left` negative; the clamp turns that into a
  // zero wait.
  co_await Util::Delay(clock, std::max(left, std::chrono::milliseconds(0)), never);
}

// Builds the answer to a start call. The port is fixed, so tests can expect it in the "probe" log
// entries.
inline Api::StartInfo Session(std::string token, int ipVersion, std::vector<std::int32_t> sizes = {1200, 1400}) {
  Api::StartInfo s;
  s.Token = token;
  s.IpVersion = ipVersion;
  s.ProbePort = 8446;
  // Gives the optional field a list even when `sizes` is empty, so passing {} means a present list
  // without entries, not an absent one.
  s.ProbeSizes.emplace();
  for (auto v : sizes) s.ProbeSizes->push_back(v);
  return s;
}

// A call that got an HTTP answer: value and status are set and the error is absent. Pass another
// status to pair a value with a non-200 answer.
template <class T>
Api::ApiResult<T> Answered(T value, int status = 200) {
  return {std::move(value), status, std::nullopt, "https://x"};
}
// A call that got no answer: value and status are both absent and just the error text is set. T
// cannot be deduced here, so callers name it.
template <class T>
Api::ApiResult<T> Unreached(std::string error = "connect") {
  return {std::nullopt, std::nullopt, std::move(error), "https://x"};
}

class FakeServices : public RunnerServices {
 public:
  using Tok = Util::CancelToken;

  // A scan with one primary Ethernet interface, IPv4 and IPv6, a gateway and a DNS server.
  static InterfaceScan DefaultScan() {
    InterfaceScan s;
    C::NetworkInterfaceInfo i;
    i.Name = "eth0";
    i.Type = "ethernet";
    i.Up = true;
    i.Primary = true;
    i.Addresses->push_back("192.168.1.20/24");
    i.Addresses->push_back("fd00::20/64");
    i.Gateways->push_back("192.168.1.1");
    s.Interfaces.push_back(i);
    // The IPv6 gateway is listed here but neither in the interface's Gateways nor in GatewayRefs,
    // so the default OnNeighbours adds a neighbour for the IPv4 gateway alone.
    s.GatewayAddresses = {asio::ip::make_address("192.168.1.1"), asio::ip::make_address("fe80::1")};
    // The first DNS server is also the gateway, so code that joins both lists meets a duplicate
    // address.
    s.DnsServerAddresses = {asio::ip::make_address("192.168.1.1"), asio::ip::make_address("fd00::53")};
    s.GatewayRefs.push_back({0, "eth0", 2, asio::ip::make_address("192.168.1.1")});
    return s;
  }

  // The test platform: its virtual clock times the runner's steps.
  std::shared_ptr<ZcTest::VirtualClock> Time = std::make_shared<ZcTest::VirtualClock>();
  std::shared_ptr<RecordingBrowser> Browser = std::make_shared<RecordingBrowser>();
  std::shared_ptr<Platform::System> TestSystem = [this] {
    auto system = std::make_shared<Platform::System>();
    system->Time = Time;
    system->Browser = Browser;
    return system;
  }();
  std::shared_ptr<const Platform::System> System() const override { return TestSystem; }

  // Entries stand in the order in which callers got the lock, which is what the order checks in
  // tests rely on.
  void Log(std::string entry) {
    std::lock_guard lock(mutex_);
    log_.push_back(std::move(entry));
  }
  // Returns a copy taken under the lock, so a test can walk it while calls still add entries.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  // Position of the first entry that starts with `prefix`, or -1.
  int IndexOf(const std::string& prefix) const {
    // rfind with start 0 can match at position 0 only, which makes it a starts-with test. A
    // missing entry gives -1, which is less than any real position, so a check that one call came
    // before another should also check that the first is there.
    auto calls = Calls();
    for (std::size_t i = 0; i < calls.size(); ++i)
      if (calls[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
    return -1;
  }
  // Counts entries, not calls: one finished Sites call adds "sites begin" and "sites end", so
  // Count("sites") gives 2. Count("dns") also takes in "dns observations".
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : Calls())
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }

  // Behaviours (replace in tests). Each gets the token the runner passed.
  std::function<asio::awaitable<InterfaceScan>(Tok)> OnInterfaces = [](Tok) -> asio::awaitable<InterfaceScan> {
    co_return DefaultScan();
  };
  std::function<asio::awaitable<std::optional<C::WifiInfo>>(Tok)> OnWifi =
      [](Tok) -> asio::awaitable<std::optional<C::WifiInfo>> { co_return std::nullopt; };
  // Reports a proxy result that says "direct", not an absent one, so the report has a proxy
  // section by default.
  std::function<asio::awaitable<std::optional<C::ProxyInfo>>(Tok)> OnProxy =
      [](Tok) -> asio::awaitable<std::optional<C::ProxyInfo>> {
    C::ProxyInfo p;
    p.System = "direct";
    co_return p;
  };
  std::function<asio::awaitable<std::vector<std::string>>(Tok)> OnHosts =
      [](Tok) -> asio::awaitable<std::vector<std::string>> { co_return std::vector<std::string>{}; };
  std::function<asio::awaitable<void>(Tok)> OnTrust = [](Tok) -> asio::awaitable<void> { co_return; };
  std::function<asio::awaitable<std::optional<C::UpnpRouterInfo>>(Tok)> OnUpnp =
      [](Tok) -> asio::awaitable<std::optional<C::UpnpRouterInfo>> { co_return std::nullopt; };
  std::function<asio::awaitable<std::vector<C::SipProbeSent>>(std::vector<Collectors::SipTarget>, Tok)> OnSip =
      [](std::vector<Collectors::SipTarget> t, Tok) -> asio::awaitable<std::vector<C::SipProbeSent>> {
    std::vector<C::SipProbeSent> out;
    // Two probes for each target: three targets give six answered entries, and no targets give an
    // empty list.
    for (std::size_t i = 0; i < t.size() * 2; ++i) {
      C::SipProbeSent p;
      p.Answered = true;
      out.push_back(p);
    }
    co_return out;
  };
  std::function<asio::awaitable<DnsOutcome>(Tok)> OnDns = [](Tok) -> asio::awaitable<DnsOutcome> {
    DnsOutcome o;
    C::DnsLookupResult l;
    l.Server = "system";
    // Taken from the collector's own list, so the lookup keeps a name that the collector knows if
    // that list changes.
    l.Name = Collectors::DnsCollector::WellKnownNames()[0];
    l.Ok = true;
    l.Answers->push_back("10.0.0.1");
    o.Lookups.push_back(l);
    o.Dnssec = true;
    co_return o;
  };
  // One loss-free result per target, in the order given. Target and label are copied through so
  // that results can be matched to requests.
  std::function<asio::awaitable<std::vector<C::PingResult>>(std::vector<Collectors::PingTarget>, Tok)> OnPing =
      [](std::vector<Collectors::PingTarget> targets, Tok) -> asio::awaitable<std::vector<C::PingResult>> {
    std::vector<C::PingResult> out;
    for (const auto& t : targets) {
      C::PingResult r;
      r.Target = t.Target;
      r.Label = t.Label;
      // The family comes from the parsed address, not from the target text, which may be a host
      // name.
      r.IpVersion = t.Address.is_v6() ? 6 : 4;
      r.Sent = 10;
      r.Received = 10;
      r.RttAvgMs = 5.0;
      out.push_back(r);
    }
    co_return out;
  };
  std::function<asio::awaitable<InterfaceScan>(InterfaceScan, Tok)> OnNeighbours =
      [](InterfaceScan s, Tok) -> asio::awaitable<InterfaceScan> {
    for (const auto& g : s.GatewayRefs) {
      C::GatewayNeighbour n;
      n.Address = g.Gateway.to_string();
      n.Mac = "AA:BB:CC:DD:EE:FF";
      // InterfaceIndex is used as a position in Interfaces without a range check, so a test that
      // supplies its own scan must keep its gateway refs in step with its interface list.
      s.Interfaces[g.InterfaceIndex].GatewayNeighbours->push_back(n);
    }
    co_return s;
  };
  // Reports IPv4 successes even when Sites was called with v6 set; that flag reaches the log but
  // not this behaviour.
  std::function<asio::awaitable<std::vector<C::SiteCheck>>(std::vector<std::string>, Tok)> OnSites =
      [](std::vector<std::string> sites, Tok) -> asio::awaitable<std::vector<C::SiteCheck>> {
    std::vector<C::SiteCheck> out;
    for (const auto& h : sites) {
      C::SiteCheck c;
      c.Host = h;
      c.IpVersion = 4;
      c.Ok = true;
      out.push_back(c);
    }
    co_return out;
  };
  std::function<asio::awaitable<C::TracerouteResult>(std::string, Address, Tok)> OnTrace =
      [](std::string target, Address a, Tok) -> asio::awaitable<C::TracerouteResult> {
    C::TracerouteResult r;
    r.Target = target;
    r.TargetAddress = a.to_string();
    r.IpVersion = a.is_v6() ? 6 : 4;
    r.Reached = true;
    // A single default hop, enough to make the hop list non-empty.
    r.Hops->push_back(C::TracerouteHop{});
    co_return r;
  };
  std::function<asio::awaitable<C::MtuSweepResult>(std::string, Address, Tok)> OnSweep =
      [](std::string target, Address a, Tok) -> asio::awaitable<C::MtuSweepResult> {
    C::MtuSweepResult r;
    r.Target = target;
    r.IpVersion = a.is_v6() ? 6 : 4;
    // 1472 is 1500 less 20 bytes of IPv4 header and 8 bytes of ICMP or UDP header. An IPv6 target
    // gets the same pair.
    r.PathMtu = 1500;
    r.MaxPayload = 1472;
    co_return r;
  };
  std::function<asio::awaitable<C::BufferbloatResult>(std::string, Api::StartInfo, Tok)> OnBufferbloat =
      [](std::string, Api::StartInfo, Tok) -> asio::awaitable<C::BufferbloatResult> {
    C::BufferbloatResult b;
    b.DownloadMbps = 100;
    b.UploadMbps = 20;
    b.IdleRttMs = 10;
    b.DownloadRttMs = 15;
    b.UploadRttMs = 12;
    // Fixed text, not worked out from the figures above (5 ms over idle for download, 2 ms for
    // upload). A test that changes the delays must set the grade as well.
    b.Grade = "Low Increase";
    co_return b;
  };
  std::function<asio::awaitable<std::vector<Address>>(std::string, int, Tok)> OnResolve =
      [](std::string host, int family, Tok) -> asio::awaitable<std::vector<Address>> {
    if (family == 4)
      co_return std::vector<Address>{asio::ip::make_address(host.find("v4") == 0 ? "127.0.0.4" : "127.0.0.9")};
    co_return std::vector<Address>{asio::ip::make_address(host.find("v6") == 0 ? "::6" : "::9")};
  };
  std::function<asio::awaitable<Api::ApiResult<Api::StartInfo>>(std::string, Tok)> OnStart =
      [](std::string server, Tok) -> asio::awaitable<Api::ApiResult<Api::StartInfo>> {
    // Matching "//v4." ties the test to the start of the host, so "v4." later in a path does not
    // count. The three tokens differ, so later log entries show which session a call used.
    if (server.find("//v4.") != std::string::npos) co_return Answered(Session("tok4", 4));
    if (server.find("//v6.") != std::string::npos) co_return Answered(Session("tok6", 6));
    co_return Answered(Session("tokm", 6));
  };
  std::function<asio::awaitable<Api::ProbeOutcome>(std::string, std::int64_t, Tok)> OnProbe =
      [](std::string, std::int64_t size, Tok) -> asio::awaitable<Api::ProbeOutcome> {
    // Echoes the size as delivered, so by default no probe size is lost.
    co_return Api::ProbeOutcome{size, true};
  };
  std::function<asio::awaitable<Api::ApiResult<C::JsonValue>>(std::string, Tok)> OnResult =
      [](std::string, Tok) -> asio::awaitable<Api::ApiResult<C::JsonValue>> {
    co_return Answered(C::ParseJson(R"({"findings":[]})"));
  };
  std::function<asio::awaitable<Api::ApiResult<C::DnsProbeResult>>(Tok)> OnDnsObservations =
      [](Tok) -> asio::awaitable<Api::ApiResult<C::DnsProbeResult>> { co_return Answered(C::DnsProbeResult{}); };
  std::function<asio::awaitable<Api::ApiResult<C::SiteCheckResponse>>(std::vector<std::string>, Tok)> OnServerSites =
      [](std::vector<std::string> hosts, Tok) -> asio::awaitable<Api::ApiResult<C::SiteCheckResponse>> {
    C::SiteCheckResponse r;
    for (const auto& h : hosts) {
      C::SiteCheck c;
      c.Host = h;
      c.IpVersion = 4;
      c.Ok = true;
      r.Sites->push_back(c);
    }
    co_return Answered(r);
  };
  // Hands back the report it was given, so what the runner sent to be analysed can be read from
  // its final result.
  std::function<asio::awaitable<Api::ApiResult<C::DiagnosticReport>>(C::DiagnosticReport, Tok)> OnAnalyse =
      [](C::DiagnosticReport r, Tok) -> asio::awaitable<Api::ApiResult<C::DiagnosticReport>> { co_return Answered(r); };
  std::function<asio::awaitable<Api::ApiResult<C::ShareResponse>>(C::DiagnosticReport, Tok)> OnShare =
      [](C::DiagnosticReport, Tok) -> asio::awaitable<Api::ApiResult<C::ShareResponse>> {
    C::ShareResponse s;
    s.Reference = "AB12";
    s.Url = "https://zelvra.test/r/AB12/";
    s.DeleteKey = "del-1";
    s.ExpiresUtc = *C::Instant::FromParts(2027, 1, 5, 10, 0, 0);
    co_return Answered(s);
  };

  // RunnerServices
  Task<InterfaceScan> Interfaces(Tok t) override {
    Log("interfaces");
    co_return co_await OnInterfaces(t);
  }
  Task<std::optional<C::WifiInfo>> Wifi(Tok t) override {
    Log("wifi");
    co_return co_await OnWifi(t);
  }
  Task<std::optional<C::ProxyInfo>> Proxy(Tok t) override {
    Log("proxy");
    co_return co_await OnProxy(t);
  }
  Task<std::vector<std::string>> HostsFile(Tok t) override {
    Log("hosts");
    co_return co_await OnHosts(t);
  }
  Task<void> LoadTrustStore(Tok t) override {
    Log("trust begin");
    co_await OnTrust(t);
    Log("trust end");
  }
  Task<std::optional<C::UpnpRouterInfo>> Upnp(InterfaceScan, Tok t) override {
    Log("upnp");
    co_return co_await OnUpnp(t);
  }
  Task<std::vector<C::SipProbeSent>> Sip(std::vector<Collectors::SipTarget> targets, std::string ua, Tok t) override {
    std::string entry = "sip";
    for (const auto& x : targets) entry += " " + x.Server.to_string() + "/" + x.Token;
    Log(entry + " ua=" + ua);
    co_return co_await OnSip(targets, t);
  }
  Task<DnsOutcome> Dns(std::vector<Address> servers, std::optional<std::string> token, std::string zone,
                       std::vector<std::string> sites, Tok t) override {
    Log("dns token=" + token.value_or("-") + " zone=" + zone + " servers=" + std::to_string(servers.size()) +
        " sites=" + std::to_string(sites.size()));
    co_return co_await OnDns(t);
  }
  Task<std::vector<C::PingResult>> Ping(std::vector<Collectors::PingTarget> targets, Tok t) override {
    std::string entry = "ping";
    for (const auto& x : targets) entry += " " + x.Label + ":" + x.Target;
    Log(entry);
    co_return co_await OnPing(targets, t);
  }
  Task<InterfaceScan> Neighbours(InterfaceScan scan, Tok t) override {
    Log("neighbours");
    co_return co_await OnNeighbours(std::move(scan), t);
  }
  Task<std::vector<C::SiteCheck>> Sites(std::vector<std::string> sites, bool v6, std::string ua, Tok t) override {
    Log("sites begin v6=" + std::string(v6 ? "1" : "0") + " ua=" + ua);
    auto r = co_await OnSites(sites, t);
    Log("sites end");
    co_return r;
  }
  // All targets at once, as the collectors' own fan-out does, each through OnTrace / OnSweep.
  Task<std::vector<C::TracerouteResult>> Traceroutes(std::vector<Collectors::TargetAddress> targets, Tok t) override {
    for (const auto& x : targets) Log("trace " + x.Target + " " + x.Address.to_string());
    auto one = [trace = OnTrace](Collectors::TargetAddress x, Tok c) { return trace(x.Target, x.Address, c); };
    co_return co_await Util::WhenAllOf(std::move(targets), std::move(one), t);
  }
  Task<std::vector<C::MtuSweepResult>> MtuSweeps(std::vector<Collectors::TargetAddress> targets, Tok t) override {
    for (const auto& x : targets) Log("sweep " + x.Target + " " + x.Address.to_string());
    auto one = [sweep = OnSweep](Collectors::TargetAddress x, Tok c) { return sweep(x.Target, x.Address, c); };
    co_return co_await Util::WhenAllOf(std::move(targets), std::move(one), t);
  }
  Task<C::BufferbloatResult> Bufferbloat(Util::Url url, Api::StartInfo session, Tok t) override {
    const std::string server = url.ToString();
    Log("bufferbloat " + server + " " + session.TokenText());
    co_return co_await OnBufferbloat(server, session, t);
  }
  Task<std::vector<Address>> Resolve(std::string host, int family, Tok t) override {
    Log("resolve " + host + " " + std::to_string(family));
    co_return co_await OnResolve(host, family, t);
  }
  Task<Api::ApiResult<Api::StartInfo>> Start(Util::Url url, Tok t) override {
    const std::string server = url.ToString();
    Log("start " + server);
    co_return co_await OnStart(server, t);
  }
  Task<Api::ProbeOutcome> Probe(Util::Url url, std::string token, std::int32_t port, std::int64_t size,
                                Tok t) override {
    const std::string server = url.ToString();
    Log("probe " + server + " " + token + " " + std::to_string(port) + " " + std::to_string(size));
    co_return co_await OnProbe(server, size, t);
  }
  Task<Api::ApiResult<C::JsonValue>> Result(Util::Url url, std::string token, Tok t) override {
    const std::string server = url.ToString();
    Log("result " + server + " " + token);
    co_return co_await OnResult(server, t);
  }
  Task<Api::ApiResult<C::DnsProbeResult>> DnsObservations(std::string token, Tok t) override {
    Log("dns observations " + token);
    co_return co_await OnDnsObservations(t);
  }
  Task<Api::ApiResult<C::SiteCheckResponse>> ServerSites(std::string token, std::vector<std::string> hosts,
                                                         Tok t) override {
    Log("server sites " + token + " " + std::to_string(hosts.size()));
    co_return co_await OnServerSites(hosts, t);
  }
  Task<Api::ApiResult<C::DiagnosticReport>> Analyse(C::DiagnosticReport report, Tok t) override {
    Log("analyse");
    co_return co_await OnAnalyse(std::move(report), t);
  }
  Task<Api::ApiResult<C::ShareResponse>> Share(C::DiagnosticReport report, Tok t) override {
    Log("share");
    {
      std::lock_guard lock(mutex_);
      shared_.push_back(report);
    }
    co_return co_await OnShare(std::move(report), t);
  }
  void SetFamilies(bool v4, bool v6) override {
    Log(std::string("families ") + (v4 ? "4" : "-") + (v6 ? "6" : "-"));
    allow4_ = v4;
    allow6_ = v6;
  }
  bool AllowsIpv4() const override { return allow4_; }

  // A copy, for the same reason as Calls; it holds what was passed to Share, not what came back.
  std::vector<C::DiagnosticReport> SharedReports() const {
    std::lock_guard lock(mutex_);
    return shared_;
  }

 private:
  // Guards log_ and shared_; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<C::DiagnosticReport> shared_;
  // Atomic because they are read and written without the mutex. Both families start allowed, until
  // SetFamilies says otherwise.
  std::atomic<bool> allow4_{true}, allow6_{true};
};

}  // namespace Halvorn::Client::Testing
