// The ICMP engine and the three checks on it over a real routed path of namespaces
// (tests/e2e/icmp_topology.sh builds it and runs this program in the client's namespace).
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <filesystem>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "collectors/mtu_sweep_collector.h"
#include "collectors/ping_collector.h"
#include "collectors/traceroute_collector.h"
#include "contract/report.h"
#include "parsing/ping_parsers.h"
#include "parsing/traceroute_parser.h"
#include "platform/icmp_echo.h"
#include "platform/icmp_echo_linux.h"
#include "platform/system.h"
#include "util/async.h"

namespace Halvorn::Client {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using Collectors::PingTarget;
using Platform::EchoStatus;

bool InTopology() { return std::getenv("ZC_ICMP_LINK_MTU") != nullptr; }

#define REQUIRE_TOPOLOGY()                                                 \
  do {                                                                     \
    if (!InTopology()) {                                                   \
      GTEST_FAIL() << "run by tests/e2e/icmp_topology.sh (ctest does)";    \
    }                                                                      \
  } while (0)

// Only the OS kind and the ICMP engine are set; the other members of System keep their defaults,
// which is enough for the checks called here. The options choose between raw and datagram sockets.
std::shared_ptr<const Platform::System> LinuxSystem(Platform::LinuxIcmpOptions options = {}) {
  auto s = std::make_shared<Platform::System>();
  s->Os = Platform::OsKind::Linux;
  s->Icmp = Platform::MakeLinuxIcmpEcho(options);
  return s;
}

// Standard output of a fixed command line of this file (no outside text reaches it).
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A failed start gives the same empty string as a command without output, and the exit status
  // from pclose is dropped. Callers therefore assert on what they parsed before they use it.
  if (!p) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), p)) > 0) out.append(buffer.data(), n);
  ::pclose(p);
  return out;
}

// What the path taught the client about its MTU goes, so each sweep meets the path itself.
void FlushRouteCache() {
  // Flushing needs root. Without it this does nothing, so a test run as another user cannot count
  // on an empty cache. The ASSERT leaves only this helper: the failure is recorded, but the
  // calling test goes on.
  if (::geteuid() == 0) {
    ASSERT_EQ(std::system("ip route flush cache && ip -6 route flush cache"), 0);
  }
}

// Blocks until the single echo has its outcome, so echoes sent through this helper never overlap.
Platform::EchoResult Echo(const std::shared_ptr<const Platform::System>& system, Platform::EchoRequest request) {
  return Util::RunSync(system->Icmp->EchoAsync(std::move(request), {}));
}

std::vector<Contracts::PingResult> Ping(const std::shared_ptr<const Platform::System>& system,
                                        std::vector<PingTarget> targets) {
  return Util::RunSync(Collectors::PingCollector::CollectAsync(system, std::move(targets), {}));
}

// The address text serves both as the reported target name and, parsed, as the destination;
// make_address throws if it is not a literal address.
Contracts::MtuSweepResult Sweep(const std::shared_ptr<const Platform::System>& system, const std::string& address) {
  return Util::RunSync(Collectors::MtuSweepCollector::SweepAsync(system, address, make_address(address), {}));
}

Contracts::TracerouteResult Trace(const std::shared_ptr<const Platform::System>& system, const std::string& address) {
  return Util::RunSync(Collectors::TracerouteCollector::TraceAsync(system, address, make_address(address), {}));
}

// Copies the hops out of their pointers. A result without a hop list gives an empty vector, but an
// entry inside the list must not be null.
std::vector<Contracts::TracerouteHop> Hops(const Contracts::TracerouteResult& r) {
  std::vector<Contracts::TracerouteHop> out;
  if (r.Hops)
    for (const auto& h : *r.Hops) out.push_back(*h);
  return out;
}

// Counts the probes of one hop that have a time: {0.3, none, 0.4} gives 2. RttMs itself must be
// present, even for a silent hop.
int Answers(const Contracts::TracerouteHop& hop) {
  int n = 0;
  for (const auto& t : *hop.RttMs) n += t.has_value();
  return n;
}

// Debian's traceroute with the probes of the macOS tool, read and trimmed like the check's.
std::vector<Contracts::TracerouteHop> DebianTrace(const std::string& address, int maxHops = 30) {
  // A colon occurs only in IPv6 literals, so it picks the family without parsing the address.
  bool v6 = address.find(':') != std::string::npos;
  // The -n keeps names out of the output, so the addresses can be compared as text. Three probes
  // per hop (-q 3) match the count expected from our own trace, and -w 1 bounds the wait at silent
  // hops.
  auto out = Shell(std::string("traceroute ") + (v6 ? "-6 " : "") + "-n -I -q 3 -w 1 -m " + std::to_string(maxHops) +
                   " " + address + " 2>/dev/null");
  auto hops = Parsing::TracerouteParser::Parse(out);
  // Stays empty when no hop carries the target's address. Otherwise it holds the TTL of the first
  // such hop, and our collector's own TrimHops then shortens both kinds of trace by the same rule.
  std::optional<std::int32_t> reaching;
  for (const auto& h : hops)
    if (h.Address == address) {
      reaching = h.Ttl;
      break;
    }
  return Collectors::TracerouteCollector::TrimHops(hops, reaching);
}

// An empty vector would give 0.0 / 0, which is NaN, and every comparison with NaN is false; the
// caller checks for ten values first.
double Mean(const std::vector<double>& v) {
  return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
}

// ---------------------------------------------------------------- the engine's outcomes

struct EchoCase {
  const char* Name;
  const char* Target;
  int Ttl;
  int Payload;
  bool DontFragment;
  EchoStatus Status;
  const char* From;  // empty: none
  std::optional<std::int32_t> Mtu;
  // Linux routers send "unreachable" for a missing IPv4 route from a token bucket per sender
  // (a burst of 5, then 1 a second): such a case is sent once in a burst.
  bool RateLimited = false;
};

// What each kind of echo meets over the 1492 path.
std::vector<EchoCase> PathCases() {
  return {
      {"reply from the server", "10.13.3.2", 64, 56, false, EchoStatus::Reply, "10.13.3.2", std::nullopt},
      {"reply from the public target", "2606:4700:4700::1111", 64, 56, false, EchoStatus::Reply, "2606:4700:4700::1111",
       std::nullopt},
      {"TTL 1 ends at the gateway", "10.13.3.2", 1, 56, false, EchoStatus::TimeExceeded, "10.13.1.1", std::nullopt},
      {"TTL 2 ends at the second router", "10.13.3.2", 2, 56, false, EchoStatus::TimeExceeded, "10.13.2.2",
       std::nullopt},
      {"hop limit 2, IPv6", "fd13:3::2", 2, 56, false, EchoStatus::TimeExceeded, "fd13:2::2", std::nullopt},
      {"1493 bytes with DF meet the 1492 link", "10.13.3.2", 64, 1465, true, EchoStatus::TooBig, "10.13.1.1", 1492},
      {"1493 bytes IPv6", "fd13:3::2", 64, 1445, true, EchoStatus::TooBig, "fd13:1::1", 1492},
      {"1492 bytes pass", "10.13.3.2", 64, 1464, true, EchoStatus::Reply, "10.13.3.2", std::nullopt},
      {"1492 bytes pass, IPv6", "fd13:3::2", 64, 1444, true, EchoStatus::Reply, "fd13:3::2", std::nullopt},
      {"larger than our own link", "10.13.3.2", 64, 1473, true, EchoStatus::LocalTooBig, "", std::nullopt},
      {"larger than our own link, IPv6", "fd13:3::2", 64, 1453, true, EchoStatus::LocalTooBig, "", std::nullopt},
      {"fragments allowed", "10.13.3.2", 64, 3000, false, EchoStatus::Reply, "10.13.3.2", std::nullopt},
      {"no route at the second router", "10.13.9.9", 64, 56, false, EchoStatus::Unreachable, "10.13.2.2", std::nullopt,
       true},
      {"no route at the second router, IPv6", "fd13:9::9", 64, 56, false, EchoStatus::Unreachable, "fd13:2::2",
       std::nullopt},
      {"echo dropped by the server", "10.13.3.3", 64, 56, false, EchoStatus::Timeout, "", std::nullopt},
  };
}

Platform::EchoRequest RequestOf(const EchoCase& c) {
  Platform::EchoRequest q;
  q.Target = make_address(c.Target);
  q.Ttl = c.Ttl;
  q.PayloadBytes = c.Payload;
  q.DontFragment = c.DontFragment;
  q.Limit = 1000ms;
  return q;
}

void ExpectOutcome(const EchoCase& c, const Platform::EchoResult& r) {
  EXPECT_EQ(r.Status, c.Status);
  if (std::string(c.From).empty()) {
    EXPECT_FALSE(r.From);
  } else {
    ASSERT_TRUE(r.From);
    EXPECT_EQ(r.From->to_string(), c.From);
    ASSERT_TRUE(r.RttMs);
    EXPECT_GE(*r.RttMs, 0.0);
  }
  EXPECT_EQ(r.Mtu, c.Mtu);
}

// Each case runs on raw sockets (root) and on datagram sockets (ping_group_range).
class IcmpEngine : public ::testing::TestWithParam<bool> {
 protected:
  static std::shared_ptr<const Platform::System> Engine() {
    Platform::LinuxIcmpOptions options;
    options.AllowRaw = GetParam();
    return LinuxSystem(options);
  }
};

TEST_P(IcmpEngine, OutcomesOverThePath) {
  REQUIRE_TOPOLOGY();
  auto system = Engine();
  const bool pppoe = std::string(std::getenv("ZC_ICMP_LINK_MTU")) == "1492";
  ASSERT_TRUE(pppoe) << "this group runs over the 1492 link";
  for (const auto& c : PathCases()) {
    SCOPED_TRACE(c.Name);
    FlushRouteCache();
    ExpectOutcome(c, Echo(system, RequestOf(c)));
  }
}

TEST_P(IcmpEngine, Ipv6FragmentsLearnThePath) {
  REQUIRE_TOPOLOGY();
  auto system = Engine();
  FlushRouteCache();
  // Routers never fragment IPv6: our fragments of the link's size are too big for the 1492
  // link, and the router's answer (quoting the first fragment) teaches our stack the path.
  Platform::EchoRequest q;
  q.Target = make_address("fd13:3::2");
  q.PayloadBytes = 3000;
  auto first = Echo(system, q);
  EXPECT_EQ(first.Status, EchoStatus::TooBig);
  ASSERT_TRUE(first.From);
  EXPECT_EQ(first.From->to_string(), "fd13:1::1");
  EXPECT_EQ(first.Mtu, 1492);
  // The server's fragmented reply meets the same link and may be lost once more, while
  // the server learns it in turn.
  EchoStatus later = EchoStatus::Timeout;
  for (int attempt = 0; attempt < 3 && later != EchoStatus::Reply; ++attempt) later = Echo(system, q).Status;
  EXPECT_EQ(later, EchoStatus::Reply);
}

// The sockets this process holds, by inode (/proc/self/fd).
std::set<std::string> OpenSockets() {
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// Every case of the path at once, `copies` times each, in an interleaved order; each echo's
// result beside its case.
std::vector<std::pair<EchoCase, Platform::EchoResult>> AllAtOnce(const std::shared_ptr<const Platform::System>& system,
                                                                 const std::vector<EchoCase>& cases, int copies) {
  std::vector<EchoCase> order;
  for (int k = 0; k < copies; ++k)
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const EchoCase& c = cases[(i * 7 + static_cast<std::size_t>(k)) % cases.size()];
      if (k == 0 || !c.RateLimited) order.push_back(c);
    }
  std::vector<std::future<Platform::EchoResult>> running;
  for (const auto& c : order)
    running.push_back(asio::co_spawn(Util::LoopExecutor(), system->Icmp->EchoAsync(RequestOf(c), {}), asio::use_future));
  std::vector<std::pair<EchoCase, Platform::EchoResult>> out;
  for (std::size_t i = 0; i < order.size(); ++i) out.emplace_back(order[i], running[i].get());
  return out;
}

// Many echoes at once to the same and to different targets, with every kind of answer (replies,
// time exceeded from either router, too big, unreachable, silence, our own link refusing):
// each echo gets the answer to its own request, errors included, however the answers
// interleave on the shared sockets.
TEST_P(IcmpEngine, ConcurrentEchoesEachGetTheirOwnAnswer) {
  REQUIRE_TOPOLOGY();
  auto system = Engine();
  FlushRouteCache();
  for (const auto& [c, r] : AllAtOnce(system, PathCases(), 4)) {
    SCOPED_TRACE(c.Name);
    ExpectOutcome(c, r);
  }
}

// The engine opens its sockets once for the run: one per family and fragmentation mode,
// whatever the number of echoes, their TTLs and how many run at once.
TEST_P(IcmpEngine, EchoesOfARunShareOneSocketPerFamilyAndFragmentSetting) {
  REQUIRE_TOPOLOGY();
  const auto before = OpenSockets();
  auto system = Engine();
  std::vector<EchoCase> mixed;
  for (const char* target : {"10.13.3.2", "fd13:3::2"}) {
    const bool v6 = std::string(target).find(':') != std::string::npos;
    for (bool df : {false, true}) {
      mixed.push_back({"reply", target, 64, df ? 1000 : 56, df, EchoStatus::Reply, target, std::nullopt});
      mixed.push_back({"first router", target, 1, 56, df, EchoStatus::TimeExceeded, v6 ? "fd13:1::1" : "10.13.1.1",
                       std::nullopt});
    }
  }
  std::set<std::string> engine;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (const auto& [c, r] : AllAtOnce(system, mixed, 5)) {
      SCOPED_TRACE(std::string(c.Target) + " " + c.Name + (c.DontFragment ? " DF" : ""));
      ExpectOutcome(c, r);
    }
    std::set<std::string> added;
    for (const auto& s : OpenSockets())
      if (!before.count(s)) added.insert(s);
    if (round == 0) {
      engine = added;
      EXPECT_EQ(engine.size(), 4u);  // IPv4 and IPv6, each with and without don't-fragment
    } else {
      EXPECT_EQ(added, engine);  // the same sockets, none opened since
    }
  }
}

// The generator replaces the default index suffix, so the variants end in /Raw and /Datagram and
// can be told apart in the output and in a filter.
INSTANTIATE_TEST_SUITE_P(Sockets, IcmpEngine, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Raw" : "Datagram"; });

// ---------------------------------------------------------------- the checks over the 1492 path

TEST(IcmpPath, PingGatewayServerAndPublicLikeIputils) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  // Each target is the reported name, its label and the address to probe. The third has a host
  // name for its first part, which shows that the name comes back unchanged while the address
  // beside it is the one probed.
  std::vector<PingTarget> targets{{"10.13.1.1", "gateway", make_address("10.13.1.1")},
                                  {"fd13:1::1", "gateway", make_address("fd13:1::1")},
                                  {"check.zelvra.example", "zelvra-edge", make_address("10.13.3.2")},
                                  {"1.1.1.1", "public", make_address("1.1.1.1")},
                                  {"2606:4700:4700::1111", "public", make_address("2606:4700:4700::1111")}};
  auto results = Ping(system, targets);
  // The results are matched to the targets by index below, so the order has to be kept as well as
  // the count.
  ASSERT_EQ(results.size(), targets.size());
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i].Target);
    EXPECT_EQ(results[i].Target, targets[i].Target);
    EXPECT_EQ(results[i].Label, targets[i].Label);
    EXPECT_EQ(results[i].Sent, 10);
    EXPECT_EQ(results[i].Received, 10);
    ASSERT_TRUE(results[i].RttAvgMs);
    // Of the same order as Debian's ping on the same path (the benchmark compares closely).
    auto theirs = Parsing::PingParsers::ParseReplyTimes(
        Shell("ping -n -c 10 -i 0.2 -W 1 " + targets[i].Address.to_string() + " 2>/dev/null"));
    // Stops here if Debian's ping lost a reply or could not run, before Mean divides by the count.
    ASSERT_EQ(theirs.size(), 10u);
    // The factor allows for slower paths and the constant for very fast ones: with a mean of 0.1
    // ms the limit is 10 * 0.1 + 2.0 = 3.0 ms, so a short scheduling delay does not fail the test.
    EXPECT_LT(*results[i].RttAvgMs, 10 * Mean(theirs) + 2.0);
  }
}

TEST(IcmpPath, TargetAnsweringSevenOfTen) {
  REQUIRE_TOPOLOGY();
  auto results = Ping(LinuxSystem(), {{"10.13.3.4", "dns", make_address("10.13.3.4")},
                                      {"fd13:3::4", "dns", make_address("fd13:3::4")}});
  for (const auto& r : results) {
    SCOPED_TRACE(*r.Target);
    EXPECT_EQ(r.Sent, 10);
    // Three lost replies must neither stop the run early nor be counted: all ten are sent and
    // exactly seven received.
    EXPECT_EQ(r.Received, 7);
    // The statistics come from the replies that did arrive, so a partial loss still leaves all
    // four present.
    EXPECT_TRUE(r.RttMinMs && r.RttAvgMs && r.RttMaxMs && r.JitterMs);
  }
}

TEST(IcmpPath, SweepOverThePppoeLink) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  FlushRouteCache();
  auto v4 = Sweep(system, "10.13.3.2");
  EXPECT_EQ(v4.Status, "ok");
  // 1464 + 28 = 1492 for IPv4. The IPv6 header is 20 bytes longer, so the same path gives 1444
  // below, while PathMtu is equal for both.
  EXPECT_EQ(v4.MaxPayload, 1464);
  EXPECT_EQ(v4.PathMtu, 1492);
  FlushRouteCache();
  auto v6 = Sweep(system, "fd13:3::2");
  EXPECT_EQ(v6.Status, "ok");
  EXPECT_EQ(v6.IpVersion, 6);
  EXPECT_EQ(v6.MaxPayload, 1444);
  EXPECT_EQ(v6.PathMtu, 1492);
  // Again with the path MTU cached: probe mode ignores the cache.
  EXPECT_EQ(Sweep(system, "10.13.3.2").MaxPayload, 1464);
}

TEST(IcmpPath, SweepOfAServerIgnoringEcho) {
  REQUIRE_TOPOLOGY();
  auto r = Sweep(LinuxSystem(), "10.13.3.3");
  // When even small echoes get no answer, size cannot be the reason. The sweep says so in its
  // status and leaves both numbers empty instead of reporting a tiny MTU.
  EXPECT_EQ(r.Status, "icmp-blocked");
  EXPECT_FALSE(r.MaxPayload);
  EXPECT_FALSE(r.PathMtu);
}

TEST(IcmpPath, TraceEqualsDebianTraceroute) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  for (std::string target : {"10.13.3.2", "fd13:3::2", "1.1.1.1"}) {
    SCOPED_TRACE(target);
    auto ours = Trace(system, target);
    auto theirs = DebianTrace(target);
    EXPECT_TRUE(ours.Reached);
    auto hops = Hops(ours);
    ASSERT_EQ(hops.size(), 3u);
    // Both lengths are asserted before the loop because it indexes the two lists together.
    ASSERT_EQ(hops.size(), theirs.size());
    for (std::size_t i = 0; i < hops.size(); ++i) {
      EXPECT_EQ(hops[i].Ttl, theirs[i].Ttl);
      EXPECT_EQ(hops[i].Address, theirs[i].Address);
      EXPECT_EQ(Answers(hops[i]), 3);
      EXPECT_EQ(Answers(hops[i]), Answers(theirs[i]));
    }
  }
  // Agreement with the other tool would also hold if both were wrong in the same way, so the
  // addresses are pinned once more by value.
  auto v4 = Hops(Trace(system, "10.13.3.2"));
  EXPECT_EQ(v4[0].Address, "10.13.1.1");
  EXPECT_EQ(v4[1].Address, "10.13.2.2");
  EXPECT_EQ(v4[2].Address, "10.13.3.2");
}

TEST(IcmpPath, TraceEndsWhereTheTargetIsUnreachable) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  for (std::string target : {"10.13.9.9", "fd13:9::9"}) {
    SCOPED_TRACE(target);
    auto ours = Trace(system, target);
    EXPECT_FALSE(ours.Reached);
    auto hops = Hops(ours);
    auto theirs = DebianTrace(target);
    // The second router has no route and answers for itself, so the trace stops at TTL 2 with that
    // router as its last hop, and the target does not count as reached.
    ASSERT_EQ(hops.size(), 2u);
    ASSERT_EQ(theirs.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(hops[i].Address, theirs[i].Address);
      EXPECT_EQ(Answers(hops[i]), 3);
    }
  }
}

TEST(IcmpPath, SilentLastHopTrimmed) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  for (std::string target : {"10.13.3.3", "fd13:3::3"}) {
    SCOPED_TRACE(target);
    auto ours = Trace(system, target);
    EXPECT_FALSE(ours.Reached);
    auto hops = Hops(ours);
    ASSERT_EQ(hops.size(), 3u);  // two routers and one silent hop to show where answers stop
    EXPECT_TRUE(hops[0].Address);
    EXPECT_TRUE(hops[1].Address);
    EXPECT_FALSE(hops[2].Address);
    EXPECT_EQ(Answers(hops[2]), 0);
    // A silent hop still keeps one entry per probe, all of them empty; Answers depends on the list
    // being there.
    EXPECT_EQ(hops[2].RttMs->size(), 3u);
    // Debian's tool, limited to a few hops so the test stays short, agrees on the kept hops.
    auto theirs = DebianTrace(target, 5);
    // With a limit of five, hops 3, 4 and 5 are all silent; trimming leaves one of them after the
    // two routers, which makes three.
    ASSERT_EQ(theirs.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(hops[i].Address, theirs[i].Address);
  }
}

TEST(IcmpPath, TenPingsAndTwoTracesAtOnceEachItsOwn) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  std::vector<PingTarget> targets;
  for (std::string a : {"10.13.1.1", "10.13.2.2", "10.13.3.2", "1.1.1.1", "10.13.3.3", "fd13:1::1", "fd13:2::2",
                        "fd13:3::2", "2606:4700:4700::1111", "fd13:3::3"})
    targets.push_back({a, "public", make_address(a)});
  auto loop = Util::LoopExecutor();
  auto pings = asio::co_spawn(loop, Collectors::PingCollector::CollectAsync(system, targets, {}), asio::use_future);
  auto t4 = asio::co_spawn(
      loop, Collectors::TracerouteCollector::TraceAsync(system, "v4", make_address("10.13.3.2"), {}), asio::use_future);
  auto t6 = asio::co_spawn(
      loop, Collectors::TracerouteCollector::TraceAsync(system, "v6", make_address("fd13:3::2"), {}), asio::use_future);
  auto results = pings.get();
  ASSERT_EQ(results.size(), 10u);
  for (std::size_t i = 0; i < results.size(); ++i) {
    SCOPED_TRACE(targets[i].Target);
    EXPECT_EQ(results[i].Target, targets[i].Target);
    bool blocked = targets[i].Target.ends_with("3.3") || targets[i].Target.ends_with("::3");
    EXPECT_EQ(results[i].Sent, blocked ? 3 : 10);
    EXPECT_EQ(results[i].Received, blocked ? 0 : 10);
  }
  auto v4 = Hops(t4.get());
  auto v6 = Hops(t6.get());
  ASSERT_EQ(v4.size(), 3u);
  ASSERT_EQ(v6.size(), 3u);
  const char* want4[] = {"10.13.1.1", "10.13.2.2", "10.13.3.2"};
  const char* want6[] = {"fd13:1::1", "fd13:2::2", "fd13:3::2"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(v4[static_cast<std::size_t>(i)].Address, want4[i]);
    EXPECT_EQ(v6[static_cast<std::size_t>(i)].Address, want6[i]);
    EXPECT_EQ(Answers(v4[static_cast<std::size_t>(i)]), 3);
    EXPECT_EQ(Answers(v6[static_cast<std::size_t>(i)]), 3);
  }
}

TEST(IcmpPath, AnotherProgramPingingTheSameTarget) {
  REQUIRE_TOPOLOGY();
  // Debian's ping runs beside ours toward the same server: its replies reach our raw socket
  // too and must not count for us (nor ours for it).
  auto theirs = std::async(std::launch::async, [] { return Shell("ping -n -c 10 -i 0.2 -W 1 10.13.3.2 2>/dev/null"); });
  // The other ping is already on its own thread: std::launch::async starts it at once, where a
  // deferred task would wait for get() and the two would never overlap.
  auto ours = Ping(LinuxSystem(), {{"10.13.3.2", "zelvra-edge", make_address("10.13.3.2")}});
  auto summary = Parsing::PingParsers::ParseSummary(theirs.get());
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->Received, 10);
  EXPECT_EQ(ours[0].Sent, 10);
  EXPECT_EQ(ours[0].Received, 10);
}

// ---------------------------------------------------------------- a path of 20 hops

// Router 5 drops the first echo request that would expire there, of each family: one probe of
// hop 5 is lost. Starting it again starts its quotas afresh.
void DropOneProbeAtHopFive() {
  ASSERT_EQ(std::system("ip netns exec zc13-r5 nft -f - <<'EOF'\n"
                        "table inet zc_drop\n"
                        "delete table inet zc_drop\n"
                        "table inet zc_drop {\n"
                        "  chain prerouting {\n"
                        "    type filter hook prerouting priority -300; policy accept;\n"
                        "    ip ttl 1 icmp type echo-request quota until 100 bytes drop\n"
                        "    ip6 hoplimit 1 icmpv6 type echo-request quota until 100 bytes drop\n"
                        "  }\n"
                        "}\n"
                        "EOF"),
            0);
}

TEST(IcmpChain, TraceEqualsDebianTracerouteOverTwentyHops) {
  REQUIRE_TOPOLOGY();
  ASSERT_STREQ(std::getenv("ZC_ICMP_HOPS"), "20") << "run by icmp_topology.sh --hops 20";
  auto system = LinuxSystem();
  for (bool drop : {false, true}) {
    for (std::string target : {"10.13.20.2", "fd13:20::2"}) {
      SCOPED_TRACE(target + (drop ? ", one probe of hop 5 lost" : ""));
      if (drop) DropOneProbeAtHopFive();
      auto ours = Trace(system, target);
      if (drop) DropOneProbeAtHopFive();
      auto theirs = DebianTrace(target);
      EXPECT_TRUE(ours.Reached);
      auto hops = Hops(ours);
      ASSERT_EQ(hops.size(), 20u);
      ASSERT_EQ(theirs.size(), 20u);
      for (std::size_t i = 0; i < hops.size(); ++i) {
        SCOPED_TRACE("hop " + std::to_string(i + 1));
        EXPECT_EQ(hops[i].Ttl, static_cast<int>(i + 1));
        EXPECT_EQ(hops[i].Ttl, theirs[i].Ttl);
        EXPECT_EQ(hops[i].Address, theirs[i].Address);
        EXPECT_EQ(Answers(hops[i]), drop && i == 4 ? 2 : 3);
        EXPECT_EQ(Answers(hops[i]), Answers(theirs[i]));
      }
      bool v6 = target.find(':') != std::string::npos;
      EXPECT_EQ(hops[0].Address, v6 ? "fd13:1::1" : "10.13.1.1");
      EXPECT_EQ(hops[9].Address, v6 ? "fd13:10::2" : "10.13.10.2");
    }
  }
}

// ---------------------------------------------------------------- a 1500-byte path

TEST(IcmpFullPath, SweepFindsTheWholePacket) {
  REQUIRE_TOPOLOGY();
  auto system = LinuxSystem();
  auto v4 = Sweep(system, "10.13.3.2");
  EXPECT_EQ(v4.Status, "ok");
  // 1472 + 28 = 1500, and for IPv6 1452 + 48 = 1500. The link's size is not checked here, so these
  // numbers hold only when the script has built the 1500-byte path.
  EXPECT_EQ(v4.MaxPayload, 1472);
  EXPECT_EQ(v4.PathMtu, 1500);
  auto v6 = Sweep(system, "fd13:3::2");
  EXPECT_EQ(v6.MaxPayload, 1452);
  EXPECT_EQ(v6.PathMtu, 1500);
}

// ---------------------------------------------------------------- without root

TEST(IcmpUnprivileged, NoSocketMeansUnsupported) {
  REQUIRE_TOPOLOGY();
  // Root could open a raw socket and the refusal would never happen. The user's group must also
  // lie outside Linux's ping_group_range, or the datagram socket would open, which is what the
  // next test needs.
  ASSERT_NE(::geteuid(), 0u) << "run without root";
  auto system = LinuxSystem();
  Platform::EchoRequest q;
  q.Target = make_address("10.13.3.2");
  EXPECT_EQ(Echo(system, q).Status, EchoStatus::NotPermitted);
  q.Target = make_address("fd13:3::2");
  EXPECT_EQ(Echo(system, q).Status, EchoStatus::NotPermitted);
  // A missing permission must not look like a network that blocks ICMP, so the status differs from
  // icmp-blocked.
  EXPECT_EQ(Sweep(system, "10.13.3.2").Status, "unsupported");
  EXPECT_EQ(Sweep(system, "fd13:3::2").Status, "unsupported");
  auto pings = Ping(system, {{"10.13.1.1", "gateway", make_address("10.13.1.1")}});
  // Nothing could be sent, so Sent is 0 and not 10; otherwise the report would show full packet
  // loss. The target still gets its entry.
  EXPECT_EQ(pings[0].Sent, 0);
  EXPECT_EQ(pings[0].Received, 0);
  auto trace = Trace(system, "10.13.3.2");
  EXPECT_FALSE(trace.Reached);
  EXPECT_TRUE(Hops(trace).empty());
}

TEST(IcmpDatagram, ChecksWithoutRootWherePingSocketsAreAllowed) {
  REQUIRE_TOPOLOGY();
  ASSERT_NE(::geteuid(), 0u) << "run without root";
  auto system = LinuxSystem();
  auto pings = Ping(system, {{"10.13.3.2", "zelvra-edge", make_address("10.13.3.2")},
                             {"fd13:3::4", "dns", make_address("fd13:3::4")}});
  EXPECT_EQ(pings[0].Received, 10);
  EXPECT_EQ(pings[1].Sent, 10);
  EXPECT_EQ(pings[1].Received, 7);
  // This user cannot flush the route cache, so both sweeps have to find the link's size whatever
  // the kernel has already learned.
  EXPECT_EQ(Sweep(system, "10.13.3.2").PathMtu, 1492);
  EXPECT_EQ(Sweep(system, "fd13:3::2").PathMtu, 1492);
  // The routers' time-exceeded errors have to reach a datagram socket too; without them only the
  // last hop would have an address.
  auto hops = Hops(Trace(system, "fd13:3::2"));
  ASSERT_EQ(hops.size(), 3u);
  EXPECT_EQ(hops[0].Address, "fd13:1::1");
  EXPECT_EQ(hops[1].Address, "fd13:2::2");
  EXPECT_EQ(hops[2].Address, "fd13:3::2");
}

}  // namespace
}  // namespace Halvorn::Client
