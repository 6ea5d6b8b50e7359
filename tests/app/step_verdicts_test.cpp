// The verdict texts and statuses, one table of cases per step.
#include "app/step_verdicts.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/verdict_numbers.h"
#include "util/server_label.h"

namespace Halvorn::Client::Verdicts {
namespace {

using namespace Contracts;
using Collectors::InterfaceScan;
namespace ip = boost::asio::ip;

}  // namespace

// Sits at namespace scope rather than in the unnamed namespace because GoogleTest finds PrintTo by
// argument-dependent lookup, which does not look through the using-directive of an unnamed
// namespace. It makes a failed comparison show the text and the status as its enumerator number.
void PrintTo(const Verdict& v, std::ostream* os) {
  *os << "{\"" << v.Detail << "\", " << static_cast<int>(v.Status) << "}";
}

namespace {

// Builds a contract list from a plain vector. Starting from std::in_place makes the list present
// but empty, so the arrow access below is valid even when v has no elements, and an empty v yields
// an empty list rather than an absent one.
template <class T>
List<T> L(std::vector<T> v) {
  List<T> out{std::in_place};
  for (auto& e : v) out->push_back(std::move(e));
  return out;
}

// One table row. Run is deferred, so the verdict is computed inside RunTable while the row's trace
// is active, not while the table is being built.
struct Case {
  std::string Name;
  std::function<Verdict()> Run;
  Verdict Expected;
};

// Rows may capture locals of the calling test by reference, because the whole table is run before
// this function returns.
void RunTable(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // Adds the row name to any failure message; without it all rows would report the same source
    // line.
    SCOPED_TRACE(c.Name);
    // EXPECT rather than ASSERT, so one wrong row does not hide the results of the rows after it.
    EXPECT_EQ(c.Run(), c.Expected);
  }
}

TEST(VerdictNumbers, RoundHalfAwayFromZeroAfterFifteenDigits) {
  struct N {
    double v;
    int d;
    const char* want;
  };
  // The halves show the direction of rounding: 2.25 gives 2.3 and 12.5 gives 13, where rounding
  // half to even would give 2.2 and 12. 1.005 is stored slightly below its written value, so it
  // reaches 1.01 only because it is first read at 15 digits. Trailing zeros are dropped, also
  // after a carry: 999.95 becomes 1000, not 1000.0, and 0.04 becomes 0.
  for (const N& n : std::vector<N>{{12.5, 0, "13"},
                                   {2.25, 1, "2.3"},
                                   {3.0, 1, "3"},
                                   {0.15, 1, "0.2"},  // 0.1499999... reads as 0.15 at 15 digits
                                   {1.005, 2, "1.01"},
                                   {-2.5, 0, "-3"},
                                   {999.95, 1, "1000"},
                                   {123456.789, 1, "123456.8"},
                                   {0.04, 1, "0"}}) {
    EXPECT_EQ(FormatNumber(n.v, n.d), n.want) << n.v;
  }
  // An absent value formats as empty text, not as zero. The speed row without an upload round-trip
  // time depends on this.
  EXPECT_EQ(FormatNumber(std::optional<double>{}, 1), "");
}

NetworkInterfaceInfo Iface(std::string name, std::string type, bool primary, std::vector<std::string> addrs) {
  NetworkInterfaceInfo i;
  i.Name = name;
  i.Type = type;
  i.Up = true;
  i.Primary = primary;
  i.Addresses = L(addrs);
  return i;
}

InterfaceScan Scan(std::vector<NetworkInterfaceInfo> ifs, std::vector<std::string> dns = {}) {
  InterfaceScan s;
  s.Interfaces = std::move(ifs);
  // make_address throws on malformed text, so a mistyped server address in a row surfaces as an
  // exception instead of being dropped.
  for (auto& d : dns) s.DnsServerAddresses.push_back(ip::make_address(d));
  return s;
}

TEST(StepVerdicts, Adapters) {
  RunTable({
      {"none", [] { return AdaptersVerdict(Scan({})); }, {"no active network connection found", StepStatus::Fail}},
      {"ethernet",
       [] { return AdaptersVerdict(Scan({Iface("en0", "ethernet", true, {"192.168.1.5/24"})})); },
       {"Ethernet (en0) is the active connection", StepStatus::Ok}},
      {"wifi link-local two vpns",
       [] {
         // Two findings apply at once and both appear in the text. The 169.254 address decides the
         // status: VPN adapters alone give Warn, as the next row shows, but here the result is
         // Fail.
         return AdaptersVerdict(
             Scan({Iface("en0", "wifi", true, {"169.254.3.4/16"}), Iface("utun0", "vpn", false, {"10.0.0.1/32"}),
                   Iface("utun1", "vpn", false, {"10.0.0.2/32"})}));
       },
       {"Wi-Fi (en0) is the active connection; 2 VPN adapters active; no address from the router (169.254.x.x)",
        StepStatus::Fail}},
      {"one vpn warns",
       [] {
         // A single VPN adapter beside a working connection is enough to lower Ok to Warn. The row
         // also pins the singular "adapter".
         return AdaptersVerdict(
             Scan({Iface("en1", "cellular", true, {"10.1.1.1/8"}), Iface("utun0", "vpn", false, {"10.0.0.1/32"})}));
       },
       {"Mobile data (en1) is the active connection; 1 VPN adapter active", StepStatus::Warn}},
      {"no primary",
       [] {
         // The count of 2 includes the VPN adapter, which is then reported again on its own. With
         // no primary interface the result is Fail even though both adapters have ordinary
         // addresses.
         return AdaptersVerdict(
             Scan({Iface("en0", "other", false, {"10.0.0.1/8"}), Iface("en1", "vpn", false, {"10.0.0.2/8"})}));
       },
       {"2 active, none with a route to the internet; 1 VPN adapter active", StepStatus::Fail}},
      {"other kind",
       [] { return AdaptersVerdict(Scan({Iface("br0", "other", true, {"10.0.0.1/8"})})); },
       {"An adapter (br0) is the active connection", StepStatus::Ok}},
  });
}

// Connected is set here, so the "not connected" row passes a default WifiInfo instead of using
// this helper.
WifiInfo Wifi(std::optional<int> rssi, std::optional<int> pct, Text band = {}, Text radio = {}) {
  WifiInfo w;
  w.Connected = true;
  w.RssiDbm = rssi;
  w.SignalPercent = pct;
  w.Band = band;
  w.RadioType = radio;
  return w;
}

TEST(StepVerdicts, Wifi) {
  // Rows sit on both sides of each limit: -72 dBm is fine and -73 is weak; 45% is fine and 44% is
  // weak. The dBm value wins when both are known: the -73 row has 54%, which would pass by
  // percentage, yet it warns, and the percentage is left out of the text. With neither value known
  // the result is Ok with no text, not a warning.
  RunTable({
      {"absent", [] { return WifiVerdict(std::nullopt); }, {"not connected by Wi-Fi", StepStatus::Skipped}},
      {"not connected", [] { return WifiVerdict(WifiInfo{}); }, {"not connected by Wi-Fi", StepStatus::Skipped}},
      {"-72 not weak",
       [] { return WifiVerdict(Wifi(-72, 56, "5 GHz", "802.11ac")); },
       {"-72 dBm, 5 GHz, 802.11ac", StepStatus::Ok}},
      {"-73 weak",
       [] { return WifiVerdict(Wifi(-73, 54, "2.4 GHz")); },
       {"weak signal: -73 dBm, 2.4 GHz", StepStatus::Warn}},
      {"percent only weak",
       [] { return WifiVerdict(Wifi(std::nullopt, 44)); },
       {"weak signal: signal 44%", StepStatus::Warn}},
      {"percent 45 fine", [] { return WifiVerdict(Wifi(std::nullopt, 45)); }, {"signal 45%", StepStatus::Ok}},
      {"nothing known", [] { return WifiVerdict(Wifi(std::nullopt, std::nullopt)); }, {"", StepStatus::Ok}},
  });
}

// AutoDetect is on in each proxy built here, and the "direct" row still expects "none" with Ok, so
// automatic detection by itself must not count as a configured proxy.
ProxyInfo Proxy(Text sys, Text user, Text pac) {
  ProxyInfo p;
  p.System = sys;
  p.User = user;
  p.PacUrl = pac;
  p.AutoDetect = true;
  return p;
}

TEST(StepVerdicts, Proxy) {
  // Equal system and user proxies are printed once, differing ones are joined with a comma. The
  // "both same" row also carries a script URL that its text omits, so a proxy server takes
  // precedence over a script.
  RunTable({
      {"absent", [] { return ProxyVerdict(std::nullopt); }, {"not available", StepStatus::Skipped}},
      {"direct", [] { return ProxyVerdict(Proxy("direct", {}, {})); }, {"none", StepStatus::Ok}},
      {"both same",
       [] { return ProxyVerdict(Proxy("proxy:8080", "proxy:8080", "http://wpad/x.pac")); },
       {"a proxy server is set: proxy:8080", StepStatus::Warn}},
      {"both differ",
       [] { return ProxyVerdict(Proxy("a:1", "b:2", {})); },
       {"a proxy server is set: a:1, b:2", StepStatus::Warn}},
      {"pac",
       [] { return ProxyVerdict(Proxy("", {}, "http://wpad/x.pac")); },
       {"an automatic proxy script is set: http://wpad/x.pac", StepStatus::Warn}},
  });
}

TEST(StepVerdicts, Hosts) {
  // One entry is already enough for Warn; the rows for one and two entries pin the singular and
  // plural wording.
  RunTable({
      {"empty", [] { return HostsVerdict({}); }, {"no custom entries", StepStatus::Ok}},
      {"one",
       [] { return HostsVerdict({"10.0.0.1 a"}); },
       {"1 custom entry (can redirect websites)", StepStatus::Warn}},
      {"two",
       [] {
         return HostsVerdict({"10.0.0.1 a", "10.0.0.2 b"});
       },
       {"2 custom entries (can redirect websites)", StepStatus::Warn}},
  });
}

TEST(StepVerdicts, Server) {
  // The flags are positional: reached, reached over v4, reached over v6, then main, v4 and v6
  // session, then the start error. Keep that order when adding rows, since swapped booleans still
  // compile.
  auto f = [](bool reached, bool v4r, bool v6r, bool m, bool s4, bool s6, std::optional<std::string> err) {
    SessionFacts x;
    x.ServerReached = reached;
    x.V4Reached = v4r;
    x.V6Reached = v6r;
    x.HasMainSession = m;
    x.HasV4Session = s4;
    x.HasV6Session = s6;
    x.StartError = err;
    return x;
  };
  // Being reached and having a session are separate facts. In the "refused" row the server is
  // reached over IPv4 but has no session, so the start error is appended to the reachability text
  // and the status stays Warn. The same kind of error on an unreached server goes with Fail.
  RunTable({
      {"unreached",
       [&] { return ServerVerdict(f(false, false, false, false, false, false, "connect")); },
       {"could not be reached (connect)", StepStatus::Fail}},
      {"unreached no error",
       [&] { return ServerVerdict(f(false, false, false, false, false, false, {})); },
       {"could not be reached", StepStatus::Fail}},
      {"both",
       [&] { return ServerVerdict(f(true, true, true, true, true, true, {})); },
       {"reached over IPv4 and IPv6", StepStatus::Ok}},
      {"v4 only",
       [&] { return ServerVerdict(f(true, true, false, true, true, false, {})); },
       {"reached over IPv4 only", StepStatus::Warn}},
      {"v6 only",
       [&] { return ServerVerdict(f(true, false, false, true, false, true, {})); },
       {"reached over IPv6 only", StepStatus::Warn}},
      {"refused",
       [&] { return ServerVerdict(f(true, true, false, false, false, false, "http-503: busy")); },
       {"reached over IPv4 only, but it refused to start a test (http-503: busy)", StepStatus::Warn}},
  });
}

TEST(StepVerdicts, Upnp) {
  auto r = [](Text man, Text name, Text num, Text status, std::optional<std::int64_t> down,
              std::optional<std::int64_t> up) {
    UpnpRouterInfo u;
    u.Manufacturer = man;
    u.ModelName = name;
    u.ModelNumber = num;
    u.ConnectionStatus = status;
    // The DSL block is created as soon as one rate is given, which lets a row describe a router
    // that reports just one direction.
    if (down || up) {
      u.Dsl.emplace();
      u.Dsl->DownstreamCurrentKbps = down;
      u.Dsl->UpstreamCurrentKbps = up;
    }
    return std::optional<UpnpRouterInfo>(u);
  };
  // Rates are in kbps and shown in Mbps with one decimal: 116799 becomes 116.8 and 46719 becomes
  // 46.7. The model name is preferred and the model number is its fallback; blank text counts as
  // missing. In the last row the downstream rate of 5000 has no upstream partner, so no sync
  // figure is printed.
  RunTable({
      {"absent", [] { return UpnpVerdict(std::nullopt); }, {"not available", StepStatus::Skipped}},
      {"full",
       [&] { return UpnpVerdict(r("AVM", "FRITZ!Box 7590", "7590", "Connected", 116799, 46719)); },
       {"AVM FRITZ!Box 7590, connected, sync 116.8/46.7 Mbps", StepStatus::Ok}},
      {"model number", [&] { return UpnpVerdict(r("  ", {}, "R7000", {}, {}, {})); }, {"R7000", StepStatus::Ok}},
      {"nothing", [&] { return UpnpVerdict(r({}, " ", {}, {}, 5000, {})); }, {"a UPnP router", StepStatus::Ok}},
  });
}

TEST(StepVerdicts, Sip) {
  // Marks the first answered probes out of total. answered must not exceed total, because the loop
  // indexes the vector without a bounds check.
  auto probes = [](int total, int answered) {
    std::vector<SipProbeSent> v(static_cast<std::size_t>(total));
    for (int i = 0; i < answered; ++i) v[static_cast<std::size_t>(i)].Answered = true;
    return v;
  };
  // An empty list means the step did not run, which is different from four probes without a reply.
  // Partial loss, 2 of 4, adds the hint about blocked ports but stays Ok; Warn needs zero answers.
  RunTable({
      {"none", [&] { return SipVerdict({}); }, {"not run", StepStatus::Skipped}},
      {"all", [&] { return SipVerdict(probes(4, 4)); }, {"4 of 4 test messages answered", StepStatus::Ok}},
      {"some",
       [&] { return SipVerdict(probes(4, 2)); },
       {"2 of 4 test messages answered (UDP 5060/5062 may be blocked)", StepStatus::Ok}},
      {"zero",
       [&] { return SipVerdict(probes(4, 0)); },
       {"0 of 4 test messages answered (UDP 5060/5062 may be blocked)", StepStatus::Warn}},
  });
}

// The default is one address of type A, even when ok is false. A row that needs a lookup without
// answers must pass an empty list explicitly.
DnsLookupResult Lookup(std::string server, std::string name, bool ok, std::vector<std::string> answers = {"1.2.3.4"},
                       std::string type = "A") {
  DnsLookupResult l;
  l.Server = server;
  l.Name = name;
  l.Ok = ok;
  l.Type = type;
  l.Answers = L(answers);
  return l;
}

TEST(StepVerdicts, Dns) {
  // The names come from the collector itself, so the rows keep matching what DnsVerdict counts if
  // that list changes.
  const auto& names = Collectors::DnsCollector::WellKnownNames();
  // Must be an ASSERT: the rows index names[0] and names[1], so the test has to stop here if the
  // list is shorter.
  ASSERT_GE(names.size(), 2u);
  auto outcome = [&](std::vector<DnsLookupResult> l, std::optional<bool> dnssec = {}) {
    Collectors::DnsOutcome o;
    o.Lookups = std::move(l);
    o.Dnssec = dnssec;
    return o;
  };
  const auto scan2 = Scan({}, {"192.168.1.1", "fd00::1", "8.8.8.8"});
  RunTable({
      {"normal",
       [&] {
         return DnsVerdict(outcome({Lookup("system", names[0], true), Lookup("system", names[1], true)}, true), scan2);
       },
       {"resolving normally via 192.168.1.1, fd00::1", StepStatus::Ok}},
      {"no dnssec",
       [&] { return DnsVerdict(outcome({Lookup("system", names[0], true)}, false), Scan({}, {"10.0.0.1"})); },
       {"resolving normally via 10.0.0.1; resolver does not check DNSSEC", StepStatus::Ok}},
      {"partly",
       [&] {
         // One of the two well-known names fails, which lowers the status to Warn rather than
         // Fail.
         return DnsVerdict(outcome({Lookup("system", names[0], true), Lookup("system", names[1], false, {})}),
                           Scan({}));
       },
       {"resolving normally no DNS servers configured", StepStatus::Warn}},
      {"ok without answers does not count",
       [&] {
         // Neither lookup counts: the first succeeded but returned no answers, the second has
         // answers but is not a well-known name. That leaves nothing resolved, hence Fail.
         return DnsVerdict(outcome({Lookup("system", names[0], true, {}), Lookup("system", "other.example", true)}),
                           Scan({}, {"10.0.0.1"}));
       },
       {"names are not resolving via 10.0.0.1", StepStatus::Fail}},
      {"AAAA lookups do not count",
       [&] { return DnsVerdict(outcome({Lookup("system", names[0], true, {"::1"}, "AAAA")}), Scan({}, {"10.0.0.1"})); },
       {"names are not resolving via 10.0.0.1", StepStatus::Fail}},
      {"silent server replaces the text",
       [&] {
         return DnsVerdict(outcome({Lookup("system", names[0], true), Lookup("192.168.1.1", names[0], false),
                                    Lookup("192.168.1.1", names[1], false), Lookup("8.8.8.8", names[0], true),
                                    Lookup("8.8.8.8", "a.tok.dns.zone.example", false)}),
                           scan2);
       },
       {"1 DNS server(s) not answering directly: 192.168.1.1", StepStatus::Warn}},
      {"test-zone names never make a server silent",
       [&] {
         return DnsVerdict(outcome({Lookup("system", names[0], true), Lookup("9.9.9.9", "x.dns.zone", false)}), scan2);
       },
       {"resolving normally via 192.168.1.1, fd00::1", StepStatus::Ok}},
  });
}

// avg may be absent, which the rows use for a target that never replied.
PingResult Ping(std::string target, std::string label, int v, int sent, int recv, std::optional<double> avg) {
  PingResult p;
  p.Target = target;
  p.Label = label;
  p.IpVersion = v;
  p.Sent = sent;
  p.Received = recv;
  p.RttAvgMs = avg;
  return p;
}

TEST(StepVerdicts, Ping) {
  // Taken from the same utility instead of being written out, so these rows follow the label if it
  // changes.
  const std::string srv = Util::ServerLabel();
  RunTable({
      {"all fine",
       [&] {
         // The server's IPv4 result is used although the IPv6 one comes first: the text shows 21,
         // from 20.5, not 30. Averages are rounded to whole milliseconds, halves upward, so 1.5
         // gives 2 and 12.49 gives 12.
         return PingVerdict({Ping("192.168.1.1", "gateway", 4, 10, 10, 1.5), Ping(srv, "zelvra-edge", 6, 10, 10, 30.2),
                             Ping(srv, "zelvra-edge", 4, 10, 10, 20.5), Ping("1.1.1.1", "public", 4, 10, 10, 12.49)});
       },
       {"router 2 ms, Zelvra 21 ms, internet 12 ms", StepStatus::Ok}},
      {"gateway loss",
       [&] {
         // One lost reply out of ten is enough for Warn. The loss note names the target address,
         // while the latency part uses the friendly name.
         return PingVerdict(
             {Ping("192.168.1.1", "gateway", 4, 10, 9, 2.0), Ping("1.1.1.1", "public", 4, 10, 10, 10.0)});
       },
       {"router 2 ms, internet 10 ms; packet loss to 192.168.1.1", StepStatus::Warn}},
      {"public silent",
       [&] {
         // The IPv4 entry stands for the internet even though IPv6 answered, so the text says "no
         // reply". Total silence does not also add a packet-loss note. The next row, with nothing
         // sent at all, reads the same way.
         return PingVerdict(
             {Ping("1.1.1.1", "public", 4, 10, 0, {}), Ping("2606:4700:4700::1111", "public", 6, 10, 10, 9.0)});
       },
       {"internet no reply", StepStatus::Warn}},
      {"missing tool",
       [&] { return PingVerdict({Ping("1.1.1.1", "public", 4, 0, 0, {})}); },
       {"internet no reply", StepStatus::Warn}},
      {"empty", [&] { return PingVerdict({}); }, {"", StepStatus::Ok}},
  });
}

TEST(StepVerdicts, PacketSizeTcp) {
  // One session flag is enough to separate "no result" from "not run", which the first row gets
  // from default facts.
  SessionFacts withSession;
  withSession.HasV4Session = true;
  auto doc = [](const char* json) { return ParseJson(json); };
  RunTable({
      {"no server",
       [] { return PacketSizeTcpVerdict({}, SessionFacts{}); },
       {"not run (test server unavailable)", StepStatus::Skipped}},
      {"no result", [&] { return PacketSizeTcpVerdict({}, withSession); }, {"no result", StepStatus::Skipped}},
      {"ok",
       [&] {
         // A document without a findings key is as good as one with an empty array. The input
         // lists 6 before 4, but the text puts IPv4 first.
         return PacketSizeTcpVerdict({{6, doc(R"({"findings":[]})")}, {4, doc("{}")}}, withSession);
       },
       {"full-size packets arrive normally (IPv4 and IPv6)", StepStatus::Ok}},
      {"warn",
       [&] {
         // The warn finding decides the status; the info finding beside it does not change the
         // outcome.
         return PacketSizeTcpVerdict({{4, doc(R"({"findings":[{"severity":"warn"},{"severity":"info"}]})")}},
                                     withSession);
       },
       {"worth a look (IPv4)", StepStatus::Warn}},
      {"problem wins",
       [&] {
         // The worst severity across both documents wins: the IPv4 problem outranks the IPv6
         // warning and gives Fail. The text still lists both versions, as it names what was
         // tested, not what failed.
         return PacketSizeTcpVerdict(
             {{4, doc(R"({"findings":[{"severity":"problem"}]})")}, {6, doc(R"({"findings":[{"severity":"warn"}]})")}},
             withSession);
       },
       {"possible packet-size problem (IPv4 and IPv6)", StepStatus::Fail}},
  });
  // findings may be missing, but if present it must be an array of objects. An object in its
  // place, or a number as an element, has to throw rather than pass as "no findings". Any type
  // derived from std::exception is accepted.
  EXPECT_THROW(PacketSizeTcpVerdict({{4, doc(R"({"findings":{}})")}}, withSession), std::exception);
  EXPECT_THROW(PacketSizeTcpVerdict({{4, doc(R"({"findings":[1]})")}}, withSession), std::exception);
}

SiteCheck Site(std::string host, int v, bool ok) {
  SiteCheck s;
  s.Host = host;
  s.IpVersion = v;
  s.Ok = ok;
  return s;
}

TEST(StepVerdicts, Websites) {
  RunTable({
      {"empty", [] { return WebsitesVerdict({}); }, {"0 of 0 reachable", StepStatus::Ok}},
      {"mixed",
       [] {
         // Hosts are counted, not checks: three checks cover two hosts. a.example works over IPv4,
         // so it counts as reachable, and its IPv6 failure is reported separately with Warn.
         return WebsitesVerdict({Site("a.example", 4, true), Site("a.example", 6, false), Site("b.example", 4, true)});
       },
       {"2 of 2 reachable; 1 fail over one of IPv4/IPv6", StepStatus::Warn}},
      {"six failing, five named",
       [] {
         std::vector<SiteCheck> v;
         // Creates a.example to f.example, six failing hosts, one more than the text will name.
         // f.example is therefore counted in "1 of 7" but missing from the list.
         for (char c = 'a'; c <= 'f'; ++c) v.push_back(Site(std::string(1, c) + ".example", 4, false));
         v.push_back(Site("ok.example", 4, true));
         return WebsitesVerdict(v);
       },
       {"1 of 7 reachable; failing: a.example, b.example, c.example, d.example, e.example", StepStatus::Fail}},
  });
}

TracerouteResult Trace(std::string target, int v, bool reached, int hops) {
  TracerouteResult t;
  t.Target = target;
  t.IpVersion = v;
  t.Reached = reached;
  // Hops are numbered from 1, as TTL values are. Their number is what the verdict prints, so the
  // other hop fields stay at their defaults.
  for (int i = 0; i < hops; ++i) {
    TracerouteHop h;
    h.Ttl = i + 1;
    // Writes through Hops without creating it first, so a default TracerouteResult has to come
    // with a list already in place.
    t.Hops->push_back(h);
  }
  return t;
}

TEST(StepVerdicts, Traceroute) {
  const std::string srv = Util::ServerLabel();
  RunTable({
      {"empty", [] { return TracerouteVerdict({}); }, {"nothing to trace", StepStatus::Skipped}},
      {"server v6 missing",
       [&] {
         // The text puts v4 before v6 whatever the input order. A trace that did not arrive shows
         // "not reached" instead of its 30 hops, and for the test server this means Warn.
         return TracerouteVerdict({Trace(srv, 6, false, 30), Trace(srv, 4, true, 9)});
       },
       {srv + " 9 hops (v4) / not reached (v6)", StepStatus::Warn}},
      {"same hops grouped, site never warns",
       [&] {
         // Equal outcomes for both versions are merged into "(v4/v6)", here with the singular
         // "hop". The website's trace also fails to arrive, yet the status stays Ok, because just
         // the server's traces affect it.
         return TracerouteVerdict({Trace(srv, 4, true, 1), Trace(srv, 6, true, 1), Trace("a.example", 4, false, 3)});
       },
       {srv + " 1 hop (v4/v6), a.example not reached (v4)", StepStatus::Ok}},
  });
}

MtuSweepResult Sweep(int v, std::string status, std::optional<int> mtu) {
  MtuSweepResult s;
  s.IpVersion = v;
  s.Status = status;
  s.PathMtu = mtu;
  return s;
}

TEST(StepVerdicts, PacketSizeIcmp) {
  RunTable({
      {"empty", [] { return PacketSizeIcmpVerdict({}); }, {"test server not resolvable", StepStatus::Skipped}},
      {"v6 small ok",
       [] {
         // The limit depends on the IP version: 1280, the smallest MTU IPv6 permits, is fine for
         // IPv6, while the next row warns at 1492 for IPv4.
         return PacketSizeIcmpVerdict({Sweep(4, "ok", 1500), Sweep(6, "ok", 1280)});
       },
       {"IPv4 path MTU 1500, IPv6 path MTU 1280", StepStatus::Ok}},
      {"v4 small",
       [] {
         // The IPv6 sweep has no path MTU, so its status word is printed where the number would
         // be.
         return PacketSizeIcmpVerdict({Sweep(4, "ok", 1492), Sweep(6, "icmp-blocked", {})});
       },
       {"IPv4 path MTU 1492, IPv6 icmp-blocked", StepStatus::Warn}},
      {"unsupported",
       [] { return PacketSizeIcmpVerdict({Sweep(4, "unsupported", {})}); },
       {"IPv4 unsupported", StepStatus::Ok}},
  });
}

TEST(StepVerdicts, Speed) {
  // Everything but the grade and the upload round-trip time is fixed, so the rows share most of
  // their text. The values exercise rounding: 95.25 gives 95.3, 12.5 gives 13, 40.4 gives 40, and
  // 20.0 loses its decimal.
  auto r = [](Text grade, std::optional<double> up) {
    BufferbloatResult b;
    b.DownloadMbps = 95.25;
    b.UploadMbps = 20.0;
    b.IdleRttMs = 12.5;
    b.DownloadRttMs = 40.4;
    b.UploadRttMs = up;
    b.Grade = grade;
    return std::optional<BufferbloatResult>(b);
  };
  // The last argument is the status to use when there is no result. Once a result exists the grade
  // decides instead: the rows pass Skipped but expect Ok for "Low Increase" and Warn for the two
  // high grades.
  RunTable({
      {"no note",
       [] { return SpeedVerdict(std::nullopt, std::nullopt, StepStatus::Skipped); },
       {"not run", StepStatus::Skipped}},
      {"note",
       [] {
         // With no result, the note replaces the default "not run" text and the given status is
         // returned as it is.
         return SpeedVerdict(std::nullopt, std::string("refused by the test server (HTTP 403)"), StepStatus::Warn);
       },
       {"refused by the test server (HTTP 403)", StepStatus::Warn}},
      {"low",
       [&] { return SpeedVerdict(r("Low Increase", 33.0), std::nullopt, StepStatus::Skipped); },
       {"95.3 Mbps down, 20 Mbps up; latency 13 ms idle, 40 / 33 ms loaded (Low Increase)", StepStatus::Ok}},
      {"high, no upload rtt",
       [&] { return SpeedVerdict(r("High Increase", std::nullopt), std::nullopt, StepStatus::Skipped); },
       {"95.3 Mbps down, 20 Mbps up; latency 13 ms idle, 40 /  ms loaded (High Increase)", StepStatus::Warn}},
      {"very high",
       [&] { return SpeedVerdict(r("Very High Increase", 1.0), std::nullopt, StepStatus::Skipped); },
       {"95.3 Mbps down, 20 Mbps up; latency 13 ms idle, 40 / 1 ms loaded (Very High Increase)", StepStatus::Warn}},
  });
}

}  // namespace
}  // namespace Halvorn::Client::Verdicts
