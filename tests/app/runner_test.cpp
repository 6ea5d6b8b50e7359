// The step runner with fake checks and a fake check server: the exact order of starts and
// awaits, overruns, failures, Ctrl+C in each phase, and what lands in the report. Step limits
// run on the fake platform's virtual clock: a limit passes only when a test advances it, after
// waiting (bounded) for the point of the run where it wants time to pass.
#include "app/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <net/if.h>

#include <future>
#include <thread>

#include "app/fake_services.h"
#include "collectors/fake_platform.h"
#include "collectors/interfaces_collector.h"
#include "app/test_terminal.h"
#include "util/server_label.h"
#include "collectors/bufferbloat_collector.h"
#include "support/eventually.h"

namespace Halvorn::Client {
namespace {

using namespace std::chrono_literals;
using Testing::FakeServices;
using Testing::Hang;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
namespace C = Contracts;

// Runs the whole step runner against fake services and checks the order of its work, its step
// lines and its report. Harness ties the options, a test terminal, the fakes and the runner
// together; a test replaces hooks on the fakes before the run starts, then reads the runner's
// trace, the fakes' call log and the resulting lines. Run completes on the calling thread, while
// Begin and Finish put the run on another thread so that the test can move the virtual clock
// meanwhile. Such a test first waits until the run has reached the wanted point, because a limit
// counts from the virtual time at which its step began.
CliOptions TestOptions() {
  CliOptions o;
  o.Server = *Util::ParseOptionUrl("https://zelvra.test:8445");
  o.Server4 = *Util::ParseOptionUrl("https://v4.zelvra.test:8445");
  o.Server6 = *Util::ParseOptionUrl("https://v6.zelvra.test:8445");
  o.DnsZone = "dnstest.zelvra.test";
  return o;
}

// Members are built in the order they are declared, so the terminal exists before the ui, and the
// ui and the fakes before the runner that takes them. Keep that order when adding fields.
struct Harness {
  explicit Harness(CliOptions options = TestOptions())
      : terminal(std::make_shared<Testing::TestTerminal>()),
        ui(terminal, false, false),
        fake(std::make_shared<FakeServices>()),
        runner(std::move(options), ui, fake, "ZelvraCheck/1.2.3 (Linux 6.1 x86_64)") {
    // Events can arrive on the run's thread while the test reads the trace, so both sides take the
    // mutex. The callback keeps a pointer to this harness, which therefore must not be moved or
    // copied.
    runner.SetTrace([this](std::string_view e) {
      std::lock_guard lock(mutex);
      trace.emplace_back(e);
    });
  }
  // Runs to the end; returns the failure's text, or "" when the run completed.
  std::string Run(Util::CancelToken token = {}) {
    // Failures become text, so a test can compare the outcome with one string even when the run
    // was on another thread. Cancellation has its own fixed word to tell Ctrl+C from an ordinary
    // error.
    try {
      Util::RunSync(runner.RunAsync(token));
      return "";
    } catch (const Util::OperationCancelled&) {
      return "cancelled";
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  // Starts the run on the worker pool; Finish() waits for it.
  void Begin(Util::CancelToken token = {}) {
    // The token is copied into the task, but the harness is used through its pointer and has to
    // outlive the run.
    running = std::async(std::launch::async, [this, token] { return Run(token); });
  }
  // get() rethrows nothing in the expected cases, since Run has already turned exceptions into
  // text. It also empties the future, so call this once for each Begin.
  std::string Finish() { return running.get(); }
  // The virtual time since the run began.
  Util::Clock::TimePoint At(std::chrono::seconds s) const { return ZcTest::VirtualClock::Start() + s; }
  // Times are absolute, counted from the start of the virtual clock: AdvanceTo(24s) followed by
  // AdvanceTo(25s) moves the clock by one second the second time.
  void AdvanceTo(std::chrono::seconds s) { fake->Time->AdvanceTo(At(s)); }
  bool Logged(const std::string& prefix) const { return fake->IndexOf(prefix) >= 0; }
  // Searches a copy taken under the lock, so the run can go on adding events during the search.
  bool Traced(const std::string& event) {
    auto t = Trace();
    return std::find(t.begin(), t.end(), event) != t.end();
  }
  // True once every named step has its line, whatever its status. Tests poll this to know that
  // those steps are over before they move the clock.
  bool HasLines(std::initializer_list<std::string> names) const {
    for (const auto& n : names)
      if (!Line(n)) return false;
    return true;
  }

  std::vector<std::string> Trace() {
    std::lock_guard lock(mutex);
    return trace;
  }
  // Steps that run side by side may finish in a different order from run to run, so the names are
  // sorted before they are compared.
  std::vector<std::string> StepNames() const {
    std::vector<std::string> out;
    for (const auto& s : runner.Steps()) out.push_back(s.Name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // An empty result means the step left no line at all, which tests use to tell a step that was
  // left out from one that was reported as skipped or failed.
  std::optional<StepLine> Line(const std::string& name) const {
    for (const auto& s : runner.Steps())
      if (s.Name == name) return s;
    return std::nullopt;
  }

  std::shared_ptr<Testing::TestTerminal> terminal;
  ConsoleUi::Ui ui;
  // Shared with the runner. Work that the run has abandoned holds further references until it
  // ends, which is how the test of late results can tell when it is over.
  std::shared_ptr<FakeServices> fake;
  Runner runner;
  std::mutex mutex;
  std::vector<std::string> trace;
  // Declared last so that it is destroyed first. A future from std::async waits for its task in
  // the destructor, so a test that stops early on a failed assertion does not pull the other
  // members away from a run still using them.
  std::future<std::string> running;
};

TEST(Runner, StartsAndAwaitsInTheExactOrder) {
  CliOptions o = TestOptions();
  o.Sites = {"a.example", "b.example"};
  Harness h(o);
  ASSERT_EQ(h.Run(), "");
  // The first five steps start together and are awaited in the order they started, so a slow one
  // does not hold back the start of the next. The packet size result has to be in before "narrow
  // 46", and the speed test starts only after the earlier steps have been awaited.
  EXPECT_EQ(h.Trace(), (std::vector<std::string>{"start Network adapters",
                                                 "start Wi-Fi",
                                                 "start Proxy settings",
                                                 "start Hosts file",
                                                 "start Zelvra test server",
                                                 "await Network adapters",
                                                 "await Wi-Fi",
                                                 "await Proxy settings",
                                                 "await Hosts file",
                                                 "await Zelvra test server",
                                                 "resolve IPv4 server",
                                                 "resolve IPv6 server",
                                                 "start trust store",
                                                 "start Router (UPnP)",
                                                 "start Phone calls (SIP)",
                                                 "start DNS",
                                                 "start Ping",
                                                 "await Ping",
                                                 "gateway lookup",
                                                 "await trust store",
                                                 "start Packet size (TCP)",
                                                 "start Websites",
                                                 "start background",
                                                 "await DNS",
                                                 "await Packet size (TCP)",
                                                 "narrow 46",
                                                 "await Websites",
                                                 "await background",
                                                 "await Router (UPnP)",
                                                 "await Phone calls (SIP)",
                                                 "start Speed & bufferbloat",
                                                 "start dns observations",
                                                 "start server sites",
                                                 "await dns observations",
                                                 "await server sites"}));
  // Traceroute and Packet size (ICMP) leave lines although the trace above has no start events
  // under their names, so this list is longer than the steps seen there.
  EXPECT_EQ(h.StepNames(), (std::vector<std::string>{"DNS", "Hosts file", "Network adapters", "Packet size (ICMP)",
                                                     "Packet size (TCP)", "Phone calls (SIP)", "Ping", "Proxy settings",
                                                     "Router (UPnP)", "Speed & bufferbloat", "Traceroute", "Websites",
                                                     "Wi-Fi", "Zelvra test server"}));

  // The trust store is loaded before the website checks start; the policy is narrowed
  // before the speed test picks its server; the traceroute comes before the ICMP sweep.
  const auto& f = *h.fake;
  EXPECT_LT(f.IndexOf("trust end"), f.IndexOf("sites begin"));
  EXPECT_LT(f.IndexOf("families"), f.IndexOf("bufferbloat"));
  EXPECT_LT(f.IndexOf("trace "), f.IndexOf("sweep "));
  EXPECT_EQ(f.Count("start https://"), 4);  // three sessions and the speed test's own

  const auto& client = *h.runner.Report.Client;
  EXPECT_EQ(client.Ipv4Reachable, true);
  EXPECT_EQ(client.Ipv6Reachable, true);
  EXPECT_EQ(client.PreferredIpVersion, 6);
  // The order is the main server, then the IPv4 and the IPv6 one. The DNS token is the main
  // server's when that session exists.
  EXPECT_EQ(C::PresentValues(client.Tokens), (std::vector<std::string>{"tokm", "tok4", "tok6"}));
  EXPECT_EQ(client.DnsToken, "tokm");
  EXPECT_EQ(client.DnssecValidating, true);
  EXPECT_EQ(C::PresentValues(h.runner.Report.Context->FailingSites), o.Sites);
  ASSERT_EQ(client.Latency->size(), 2u);  // the two server pings
  EXPECT_EQ(C::Present(client.Latency).begin()->Method, "icmp");
  ASSERT_TRUE(client.Bufferbloat);
  EXPECT_EQ(client.Sites->size(), 2u);
  EXPECT_EQ(client.Traceroutes->size(), 2u + 4u);  // server v4/v6 and two sites over both families
  EXPECT_EQ(client.MtuSweeps->size(), 2u);
  EXPECT_EQ(client.Sip->size(), 4u);
  // The gateway lookup finished in time: its records are in the report's interfaces.
  ASSERT_EQ(client.Interfaces->size(), 1u);
  EXPECT_EQ(client.Interfaces->front()->GatewayNeighbours->size(), 1u);
  EXPECT_EQ(h.runner.ServerSites.size(), 2u);
  EXPECT_TRUE(h.runner.DnsObservations);
  EXPECT_TRUE(h.runner.ServerReached);
  // Every step line was printed.
  EXPECT_THAT(h.terminal->Out(), HasSubstr("Zelvra test server    reached over IPv4 and IPv6"));
}

TEST(Runner, SessionTokensAndSipTargets) {
  Harness h;
  // Only the IPv4 server opens a session. The DNS token then falls back from tokm to tok4, and
  // without an answer from the main server there is no preferred IP version to report.
  h.fake->OnStart = [](std::string server, Util::CancelToken) -> asio::awaitable<Api::ApiResult<Api::StartInfo>> {
    if (server.find("//v4.") != std::string::npos) co_return Testing::Answered(Testing::Session("tok4", 4));
    co_return Testing::Unreached<Api::StartInfo>();
  };
  ASSERT_EQ(h.Run(), "");
  const auto& client = *h.runner.Report.Client;
  EXPECT_EQ(client.DnsToken, "tok4");
  EXPECT_EQ(client.PreferredIpVersion, std::nullopt);
  EXPECT_EQ(client.Ipv6Reachable, false);
  EXPECT_THAT(h.fake->Calls(), ::testing::Contains(::testing::StartsWith("sip 127.0.0.4/tok4 ua=ZelvraCheck/1.2.3")));
  // Two user agents are in play: the SIP call carries the plain product text, while the website
  // checks carry the browser-like form made by SiteUserAgent.
  EXPECT_THAT(h.fake->Calls(), ::testing::Contains("sites begin v6=1 ua=Mozilla/5.0 (compatible; ZelvraCheck/1.2.3)"));
  EXPECT_EQ(h.Line("Zelvra test server")->Detail, "reached over IPv4 only");
}

TEST(Runner, ServerUnreachable) {
  Harness h;
  // An empty scan leaves no gateway, no DNS server and no IPv6 address, so the public address is
  // what remains to ping and the IPv6 server name is not looked up.
  h.fake->OnInterfaces = [](Util::CancelToken) -> asio::awaitable<Collectors::InterfaceScan> {
    co_return Collectors::InterfaceScan{};
  };
  h.fake->OnStart = [](std::string, Util::CancelToken) -> asio::awaitable<Api::ApiResult<Api::StartInfo>> {
    co_return Testing::Unreached<Api::StartInfo>("dns");
  };
  h.fake->OnResolve = [](std::string, int, Util::CancelToken) -> asio::awaitable<std::vector<asio::ip::address>> {
    co_return std::vector<asio::ip::address>{};
  };
  ASSERT_EQ(h.Run(), "");
  EXPECT_FALSE(h.runner.ServerReached);
  // SIP and the speed test leave no line at all here, while both packet size steps leave one that
  // gives the reason. Keep the two cases apart when changing the wording or the conditions.
  EXPECT_FALSE(h.Line("Phone calls (SIP)"));
  EXPECT_FALSE(h.Line("Speed & bufferbloat"));
  EXPECT_EQ(h.Line("Zelvra test server")->Detail, "could not be reached (dns)");
  EXPECT_EQ(h.Line("Packet size (TCP)")->Detail, "not run (test server unavailable)");
  EXPECT_EQ(h.Line("Packet size (ICMP)")->Detail, "test server not resolvable");
  EXPECT_THAT(h.fake->Calls(), ::testing::Contains("ping public:1.1.1.1"));
  const auto& client = *h.runner.Report.Client;
  EXPECT_EQ(client.Ipv4Reachable, false);
  EXPECT_EQ(client.Ipv6Reachable, false);
  // The token list is present but empty, while the single DNS token is absent.
  EXPECT_TRUE(client.Tokens->empty());
  EXPECT_FALSE(client.DnsToken);
  EXPECT_EQ(h.fake->Count("dns observations"), 0);
  EXPECT_EQ(h.fake->Count("resolve v6."), 0);  // no IPv6 address on this computer
}

TEST(Runner, SipNeedsATarget) {
  Harness h;
  // Answered but refused: reached, no sessions, so no SIP target and no SIP line.
  h.fake->OnStart = [](std::string, Util::CancelToken) -> asio::awaitable<Api::ApiResult<Api::StartInfo>> {
    // There is no session value but there is an HTTP status, and that is what counts as reached.
    // Testing::Unreached in the test above stands for the opposite case.
    co_return Api::ApiResult<Api::StartInfo>{std::nullopt, 503, "http-503: busy", "https://x"};
  };
  ASSERT_EQ(h.Run(), "");
  EXPECT_TRUE(h.runner.ServerReached);
  EXPECT_FALSE(h.Line("Phone calls (SIP)"));
  EXPECT_EQ(h.fake->Count("sip"), 0);
  EXPECT_TRUE(h.runner.Report.Client->Sip->empty());
  EXPECT_EQ(h.Line("Zelvra test server")->Detail,
            "reached over IPv4 and IPv6, but it refused to start a test (http-503: busy)");
}

TEST(Runner, ASiteNameThatNeverResolvesDoesNotCostTheTraceroutes) {
  CliOptions o = TestOptions();
  o.Sites = {"slow.example", "a.example"};
  Harness h(o);
  // The default hook is copied before it is replaced, so the wrapper can pass the other names on
  // to it. Calling through the fake instead would run the wrapper again without end.
  auto normal = h.fake->OnResolve;
  h.fake->OnResolve = [normal](std::string host, int family,
                               Util::CancelToken t) -> asio::awaitable<std::vector<asio::ip::address>> {
    if (host == "slow.example") co_await Hang();
    co_return co_await normal(host, family, t);
  };
  h.Begin();
  // Each lookup of the slow name gets its own 5 s; the traceroutes' 55 s are far from used up.
  ASSERT_TRUE(ZcTest::Eventually([&] { return h.Logged("resolve slow.example 4"); }));
  // The limit runs from the moment the lookup begins, so the test waits for the log entry before
  // it moves the clock. The IPv4 lookup ends at 5 s, the IPv6 one begins there and ends at 10 s,
  // far inside the traceroutes' 55 s.
  h.AdvanceTo(5s);
  ASSERT_TRUE(ZcTest::Eventually([&] { return h.Logged("resolve slow.example 6"); }));
  h.AdvanceTo(10s);
  ASSERT_EQ(h.Finish(), "");
  ASSERT_TRUE(h.Line("Traceroute"));
  EXPECT_THAT(h.Line("Traceroute")->Detail, ::testing::Not(HasSubstr("did not finish")));
  std::vector<std::string> targets;
  for (const auto& t : C::Present(h.runner.Report.Client->Traceroutes)) targets.push_back(t.Target.value_or(""));
  // The server over both families, then the site that answered over both; the slow one is left out.
  EXPECT_EQ(targets.size(), 4u);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "a.example"), 2);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "slow.example"), 0);
}

TEST(Runner, QuickSkipsTracesSweepsAndSpeed) {
  CliOptions o = TestOptions();
  o.Quick = true;
  Harness h(o);
  ASSERT_EQ(h.Run(), "");
  EXPECT_FALSE(h.Line("Traceroute"));
  EXPECT_FALSE(h.Line("Packet size (ICMP)"));
  EXPECT_FALSE(h.Line("Speed & bufferbloat"));
  const auto& client = *h.runner.Report.Client;
  // The lists are present but empty in a quick run, whereas the bufferbloat result is absent.
  // Readers of the report can meet both forms.
  ASSERT_TRUE(client.Traceroutes && client.MtuSweeps);
  EXPECT_TRUE(client.Traceroutes->empty());
  EXPECT_TRUE(client.MtuSweeps->empty());
  EXPECT_FALSE(client.Bufferbloat);
}

TEST(Runner, NoSpeedKeepsTheTraces) {
  CliOptions o = TestOptions();
  // Unlike Quick, this drops the speed test alone and leaves the traceroutes in place.
  o.NoSpeed = true;
  Harness h(o);
  ASSERT_EQ(h.Run(), "");
  EXPECT_TRUE(h.Line("Traceroute"));
  EXPECT_FALSE(h.Line("Speed & bufferbloat"));
  EXPECT_EQ(h.fake->Count("bufferbloat"), 0);
}

TEST(Runner, OverrunAndFailureBecomeLinesAndTheRunGoesOn) {
  Harness h;
  h.fake->OnWifi = [](Util::CancelToken) -> asio::awaitable<std::optional<C::WifiInfo>> {
    co_await Hang();  // ignores its cancellation
    co_return std::nullopt;
  };
  h.fake->OnProxy = [](Util::CancelToken) -> asio::awaitable<std::optional<C::ProxyInfo>> {
    // The co_return below is not reached, but it makes this lambda a coroutine. The exception is
    // then delivered when the runner awaits the result instead of leaving the call itself.
    throw std::runtime_error("scutil exploded");
    co_return std::nullopt;
  };
  h.fake->OnResult = [](std::string, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::JsonValue>> {
    // The answer is valid JSON, but findings is an object where a list is expected. The failure
    // therefore arises while the result is being read, and it becomes the line of the packet size
    // step.
    co_return Testing::Answered(C::ParseJson(R"({"findings":{"not":"a list"}})"));
  };
  h.Begin();
  // The other phase-1 steps are done; 25 s later Wi-Fi's limit passes.
  ASSERT_TRUE(ZcTest::Eventually([&] {
    // The other steps must have their lines before the clock moves, or the jump could use up their
    // limits as well and blur which step overran.
    return h.Logged("wifi") && h.HasLines({"Network adapters", "Proxy settings", "Hosts file", "Zelvra test server"});
  }));
  EXPECT_FALSE(h.Line("Wi-Fi"));
  // One second short of the limit there must still be no line. At 25 s the limit passes and the
  // run can go on, although the hook itself keeps hanging.
  h.AdvanceTo(24s);
  EXPECT_FALSE(h.Line("Wi-Fi"));
  h.AdvanceTo(25s);
  ASSERT_EQ(h.Finish(), "");
  EXPECT_EQ(*h.Line("Wi-Fi"), (StepLine{"Wi-Fi", StepStatus::Fail, "did not finish within 25 s"}));
  EXPECT_EQ(*h.Line("Proxy settings"),
            (StepLine{"Proxy settings", StepStatus::Fail, "could not run: scutil exploded"}));
  EXPECT_EQ(h.Line("Packet size (TCP)")->Status, StepStatus::Fail);
  EXPECT_THAT(h.Line("Packet size (TCP)")->Detail, HasSubstr("could not run: "));
  // A step that overran or threw leaves its part of the report unset, so the absence of data is
  // not mistaken for an empty finding.
  EXPECT_FALSE(h.runner.Report.Client->Wifi);
  EXPECT_FALSE(h.runner.Report.Client->Proxy);
  EXPECT_TRUE(h.Line("Speed & bufferbloat"));  // the run went on to the end
}

TEST(Runner, LateResultsAreDroppedNotWrittenLater) {
  Harness h;
  // Shared with the abandoned work, which outlives this test's frame.
  auto neighboursDone = std::make_shared<std::atomic<bool>>(false);
  // Counts the result requests: one per IP family is made once that family's probes are through,
  // so 2 means that both abandoned checks got to the end.
  auto resultsDone = std::make_shared<std::atomic<int>>(0);
  auto clock = h.fake->Time;
  // The gateway lookup (12 s) ends at 13 s.
  h.fake->OnNeighbours = [neighboursDone, clock, end = h.At(13s)](
                             Collectors::InterfaceScan s,
                             Util::CancelToken) -> asio::awaitable<Collectors::InterfaceScan> {
    // Ends one second after the 12 s limit of the lookup. The clock later jumps from 12 s to 62 s,
    // so this task wakes while the run is finishing, and its neighbour must still not appear in
    // the report.
    co_await Testing::SleepUntil(clock, end);
    C::GatewayNeighbour n;
    n.Mac = "LATE";
    s.Interfaces[0].GatewayNeighbours->push_back(n);
    *neighboursDone = true;
    co_return s;
  };
  // "Packet size (TCP)" starts at 12 s with 50 s: the first probes end at 42 s, the second ones
  // at 72 s, after its limit.
  h.fake->OnProbe = [clock, first = h.At(42s), second = h.At(72s)](
                        std::string, std::int64_t size, Util::CancelToken) -> asio::awaitable<Api::ProbeOutcome> {
    // The 1200 probes finish at 42 s and the 1400 ones at 72 s. The step began at 12 s, when the
    // gateway lookup gave up, so its limit passes at 62 s, between the two.
    co_await Testing::SleepUntil(clock, size < 1400 ? first : second);
    co_return Api::ProbeOutcome{size, false};
  };
  h.fake->OnResult = [resultsDone](std::string, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::JsonValue>> {
    ++*resultsDone;
    co_return Testing::Answered(C::ParseJson(R"({"findings":[{"severity":"problem"}]})"));
  };
  h.Begin();
  ASSERT_TRUE(ZcTest::Eventually([&] { return h.Logged("neighbours"); }));
  // Lets the limit of the gateway lookup pass. The runner moves on to the packet size step after
  // it, which fixes that step's start at 12 s.
  h.AdvanceTo(12s);
  // Everything but the size probes has finished: only their limit is left to pass.
  ASSERT_TRUE(ZcTest::Eventually([&] {
    // Two probes logged means that both families are waiting on their first size. Moving the clock
    // sooner could start a probe or the step itself at a later virtual time and shift its limit.
    return h.Traced("await Packet size (TCP)") && h.fake->Count("probe ") == 2 &&
           h.HasLines(
               {"DNS", "Ping", "Router (UPnP)", "Phone calls (SIP)", "Websites", "Traceroute", "Packet size (ICMP)"});
  }));
  // This single jump passes both 42 s and 62 s. The first probes may complete, but the second ones
  // are still asleep when the limit ends the step.
  h.AdvanceTo(62s);
  ASSERT_EQ(h.Finish(), "");
  EXPECT_EQ(h.Line("Packet size (TCP)")->Detail, "did not finish within 50 s");
  // Time goes on: the abandoned work finishes, and whatever it still returns is dropped.
  h.AdvanceTo(72s);
  ASSERT_TRUE(ZcTest::Eventually([&] { return *neighboursDone && *resultsDone == 2; }));
  // Once every abandoned task has ended, only the test and the runner hold the services.
  ASSERT_TRUE(ZcTest::Eventually([&] { return h.fake.use_count() == 2; }));
  // Checked after the abandoned tasks have ended, so a late write would be visible by now. With no
  // result kept for either family, the address families stay unnarrowed, as "families 46" shows.
  EXPECT_TRUE(h.runner.Report.Client->Interfaces->front()->GatewayNeighbours->empty());
  EXPECT_TRUE(h.runner.FamilyOk().empty());
  EXPECT_TRUE(h.runner.MtuResults().empty());
  EXPECT_THAT(h.fake->Calls(), ::testing::Contains("families 46"));
}

TEST(Runner, NarrowsToTheFamiliesWhoseProbesPassed) {
  Harness h;
  // The IPv4 server passes 1200 and fails 1400, the IPv6 server passes both. One failed size is
  // enough to mark a family as not working, so IPv4 maps to false and the run goes on with
  // "families -6".
  h.fake->OnProbe = [](std::string server, std::int64_t size, Util::CancelToken) -> asio::awaitable<Api::ProbeOutcome> {
    co_return Api::ProbeOutcome{size, server.find("//v4.") == std::string::npos || size < 1400};
  };
  ASSERT_EQ(h.Run(), "");
  EXPECT_EQ(h.runner.FamilyOk(), (std::map<int, bool>{{4, false}, {6, true}}));
  EXPECT_THAT(h.fake->Calls(), ::testing::Contains("families -6"));
  // Every size was probed even after one failed, in ascending order.
  EXPECT_LT(h.fake->IndexOf("probe https://v4.zelvra.test:8445/ tok4 8446 1200"),
            h.fake->IndexOf("probe https://v4.zelvra.test:8445/ tok4 8446 1400"));
  // The speed test picks the IPv6 server.
  EXPECT_THAT(h.fake->Calls(), ::testing::Contains("bufferbloat https://v6.zelvra.test:8445/ tok6"));
}

TEST(Runner, NarrowFamiliesTable) {
  struct Case {
    bool v4, v6;
    std::map<int, bool> ok;
    std::pair<bool, bool> want;
  };
  // A family stays when its flag is set and its result is not a failure; a missing result does not
  // count against it. When that would leave neither family, both are kept: flags true and true
  // with two failures give {true, true}, and so do two false flags. In the last row a good IPv4
  // result does not bring back a family whose flag is off.
  for (const Case& c : std::vector<Case>{{true, true, {}, {true, true}},
                                         {true, true, {{4, true}, {6, false}}, {true, false}},
                                         {true, false, {{4, true}}, {true, false}},
                                         {true, true, {{4, false}, {6, false}}, {true, true}},
                                         {false, false, {}, {true, true}},
                                         {false, true, {{4, true}}, {false, true}}})
    EXPECT_EQ(Runner::NarrowFamilies(c.v4, c.v6, c.ok), c.want);
}

TEST(Runner, SpeedNotes) {
  struct Case {
    // A null function keeps the default hook of the fakes, so a case can fail in the session
    // instead of in the speed test.
    std::function<asio::awaitable<C::BufferbloatResult>(std::string, Api::StartInfo, Util::CancelToken)> bloat;
    bool sessionFails;
    StepLine want;
  };
  // Builds a hook that refuses with the given status. The unreachable co_return serves to make the
  // inner lambda a coroutine, so the exception arrives at the await.
  auto refuse = [](int status) {
    return [status](std::string, Api::StartInfo, Util::CancelToken) -> asio::awaitable<C::BufferbloatResult> {
      throw Api::LoadRefusedException(status);
      co_return C::BufferbloatResult{};
    };
  };
  // Busy answers (503 and 429) are reported as skipped with advice to retry, other refusals as a
  // warning with the status. A test that ran but broke off is a warning too, with the cause after
  // "no grade".
  const std::vector<Case> cases{
      {refuse(503),
       false,
       {"Speed & bufferbloat", StepStatus::Skipped, "the test server is busy; try again in a minute"}},
      {refuse(429),
       false,
       {"Speed & bufferbloat", StepStatus::Skipped, "the test server is busy; try again in a minute"}},
      {refuse(403), false, {"Speed & bufferbloat", StepStatus::Warn, "refused by the test server (HTTP 403)"}},
      {[](std::string, Api::StartInfo, Util::CancelToken) -> asio::awaitable<C::BufferbloatResult> {
         throw Collectors::LoadTestFailed("the upload ended early");
         co_return C::BufferbloatResult{};
       },
       false,
       {"Speed & bufferbloat", StepStatus::Warn, "no grade: the upload ended early"}},
      {[](std::string, Api::StartInfo, Util::CancelToken) -> asio::awaitable<C::BufferbloatResult> {
         // The socket error is nested inside the HTTP one. The line shows the outer message,
         // "reset", and not the numeric code.
         throw Api::HttpRequestError(Api::HttpFailureCategory::Connection, "reset",
                                     std::make_exception_ptr(Api::SocketException(10054)));
         co_return C::BufferbloatResult{};
       },
       false,
       {"Speed & bufferbloat", StepStatus::Warn, "no grade: the connection to the test server failed (reset)"}},
      {nullptr, true, {"Speed & bufferbloat", StepStatus::Skipped, "not available (timeout)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want.Detail);
    Harness h;
    if (c.bloat) h.fake->OnBufferbloat = c.bloat;
    if (c.sessionFails) {
      auto inner = h.fake->OnStart;
      // The counter sits behind a shared pointer because std::function needs a copyable callable
      // and an atomic cannot be copied. Copies of the hook then go on sharing one count.
      h.fake->OnStart = [inner, n = std::make_shared<std::atomic<int>>(0)](
                            std::string s, Util::CancelToken t) -> asio::awaitable<Api::ApiResult<Api::StartInfo>> {
        // The first three starts are the sessions opened at the beginning of the run. The fourth
        // belongs to the speed test, so it alone times out and the earlier steps are untouched.
        if (++*n > 3) co_return Testing::Unreached<Api::StartInfo>("timeout");
        co_return co_await inner(s, t);
      };
    }
    ASSERT_EQ(h.Run(), "");
    EXPECT_EQ(*h.Line("Speed & bufferbloat"), c.want);
    EXPECT_FALSE(h.runner.Report.Client->Bufferbloat);
    // The same text is kept apart from the step line in SpeedNote, so a change of wording has to
    // reach both.
    EXPECT_EQ(h.runner.SpeedNote, c.want.Detail);
  }
}

TEST(Runner, OnlyTheFirstThreeSitesAreTraced) {
  CliOptions o = TestOptions();
  o.Sites = {"a.example", "b.example", "c.example", "d.example"};
  Harness h(o);
  ASSERT_EQ(h.Run(), "");
  // The third site is still traced, once per IP family, and the fourth is not. The server has its
  // own two traces, which do not use up a place among the three.
  EXPECT_EQ(h.fake->Count("trace c.example"), 2);
  EXPECT_EQ(h.fake->Count("trace d.example"), 0);
  EXPECT_EQ(h.fake->Count("trace " + Util::ServerLabel()), 2);
}

// Ctrl+C while a given entry point runs (it ignores its token): the run ends at once with the
// cancellation, and the steps still running record no line.
struct CtrlCCase {
  std::string Phase;
  // Replaces one hook of the fakes so that it cancels the given source from inside the phase under
  // test.
  std::function<void(FakeServices&, Util::CancelSource&)> Arm;
  // Empty when the phase has no step line that could be checked.
  std::string NoLineFor;
};

// Makes a hook for an entry point with whatever parameters it has, since the generic lambda
// ignores them. R has to be the type that entry point returns, and the value is there to satisfy
// it.
template <class R>
auto CancelInside(Util::CancelSource& source, R value) {
  return [&source, value](auto&&...) -> asio::awaitable<R> {
    // The source is held by reference and belongs to the test's loop body, so it is used before
    // the hang and not after. The abandoned coroutine may still exist when that scope has ended.
    source.Cancel();
    co_await Hang();
    co_return value;
  };
}

TEST(Runner, CtrlCInEachPhaseEndsTheRunWithoutALine) {
  const std::vector<CtrlCCase> cases{
      {"phase 1",
       [](FakeServices& f, Util::CancelSource& s) { f.OnInterfaces = CancelInside(s, Collectors::InterfaceScan{}); },
       "Network adapters"},
      {"phase 2",
       [](FakeServices& f, Util::CancelSource& s) { f.OnPing = CancelInside(s, std::vector<C::PingResult>{}); },
       "Ping"},
      {"phase 3",
       [](FakeServices& f, Util::CancelSource& s) { f.OnSites = CancelInside(s, std::vector<C::SiteCheck>{}); },
       "Websites"},
      {"phase 4",
       [](FakeServices& f, Util::CancelSource& s) { f.OnBufferbloat = CancelInside(s, C::BufferbloatResult{}); },
       "Speed & bufferbloat"},
      {"closing",
       [](FakeServices& f, Util::CancelSource& s) {
         f.OnDnsObservations = CancelInside(s, Testing::Answered(C::DnsProbeResult{}));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Phase);
    Harness h;  // the virtual clock stands still: only the cancellation may end the waits
    // A new source for each case, because a cancelled one would end the next run before it reached
    // its phase.
    Util::CancelSource run;
    c.Arm(*h.fake, run);
    // The entry point hangs for an hour and ignores its token: the run returns only because
    // the awaits give up on Ctrl+C.
    EXPECT_EQ(h.Run(run.Token()), "cancelled");
    if (!c.NoLineFor.empty()) {
      EXPECT_FALSE(h.Line(c.NoLineFor));
    }
    // A cancelled wait must not be reported as an overrun, even for steps other than the one that
    // hangs.
    for (const auto& line : h.runner.Steps()) EXPECT_THAT(line.Detail, ::testing::Not(HasSubstr("did not finish")));
  }
}

TEST(Runner, PingTargetsInOrder) {
  auto scan = FakeServices::DefaultScan();
  auto v4 = asio::ip::make_address("127.0.0.4"), v6 = asio::ip::make_address("::6");
  // Turns each target into "label:address", so kind, address and order are compared in one go.
  auto names = [](const std::vector<Collectors::PingTarget>& t) {
    std::vector<std::string> out;
    for (const auto& x : t) out.push_back(x.Label + ":" + x.Target);
    return out;
  };
  const std::string srv = Util::ServerLabel();
  EXPECT_EQ(names(Runner::PingTargets(scan, v4, v6, true)),
            (std::vector<std::string>{"gateway:192.168.1.1", "gateway:fe80::1", "dns:192.168.1.1", "dns:fd00::53",
                                      "zelvra-edge:" + srv, "zelvra-edge:" + srv, "public:1.1.1.1",
                                      "public:2606:4700:4700::1111"}));
  EXPECT_EQ(
      names(Runner::PingTargets(scan, v4, std::nullopt, false)),
      (std::vector<std::string>{"gateway:192.168.1.1", "dns:192.168.1.1", "zelvra-edge:" + srv, "public:1.1.1.1"}));
  EXPECT_EQ(names(Runner::PingTargets(Collectors::InterfaceScan{}, std::nullopt, std::nullopt, false)),
            (std::vector<std::string>{"public:1.1.1.1"}));
}

// A link-local gateway reads the same in its interface record and in the ping results: the
// numeric zone, never the interface's name (a zone the system can name, so that its name would
// show), so that the server can match the gateway's ping to the gateway.
TEST(Runner, ALinkLocalGatewayHasOneTextInTheReport) {
  const unsigned index = ::if_nametoindex("lo");
  ASSERT_NE(index, 0u);
  const auto scoped = [index](const char* text) {
    return asio::ip::address(asio::ip::address_v6(asio::ip::make_address_v6(text).to_bytes(), index));
  };
  auto eth0 = std::make_shared<ZcFake::Adapter>();
  eth0->Addresses = {ZcFake::Addr("192.168.1.20", 24), ZcFake::Addr("2001:db8:1::20", 64)};
  eth0->AGateways = {asio::ip::make_address("192.168.1.1"), scoped("fe80::1")};
  eth0->ADns = {scoped("fe80::53")};
  eth0->Index4 = eth0->Index6 = static_cast<std::int32_t>(index);
  auto source = std::make_shared<ZcFake::Interfaces>();
  source->List = {eth0};
  source->Local = {asio::ip::make_address("192.168.1.20"), asio::ip::make_address("2001:db8:1::20")};
  auto system = ZcFake::LinuxSystem();
  system->Interfaces = source;

  Harness h;
  h.fake->OnInterfaces = [system](Util::CancelToken t) -> asio::awaitable<Collectors::InterfaceScan> {
    co_return co_await Collectors::InterfacesCollector::CollectAsync(system, std::move(t));
  };
  ASSERT_EQ(h.Run(), "");
  const std::string gateway = "fe80::1%" + std::to_string(index), dns = "fe80::53%" + std::to_string(index);
  const auto& client = *h.runner.Report.Client;
  ASSERT_EQ(client.Interfaces->size(), 1u);
  const C::NetworkInterfaceInfo& record = *client.Interfaces->front();
  EXPECT_EQ(C::PresentValues(record.Gateways), (std::vector<std::string>{"192.168.1.1", gateway}));
  EXPECT_EQ(C::PresentValues(record.DnsServers), std::vector<std::string>{dns});
  std::vector<std::string> pinged;
  for (const auto& p : C::Present(client.Pings))
    if (p.Label != "zelvra-edge" && p.Label != "public") pinged.push_back(p.Label.value_or("") + " " + p.Target.value_or(""));
  EXPECT_EQ(pinged, (std::vector<std::string>{"gateway 192.168.1.1", "gateway " + gateway, "dns " + dns}));
}

TEST(Runner, SiteUserAgentKeepsTheProductWord) {
  // The bracketed platform part is cut off, and the product word with its version goes into the
  // browser-style text.
  EXPECT_EQ(Runner::SiteUserAgent("ZelvraCheck/1.0 (macOS 14.5 arm64)"), "Mozilla/5.0 (compatible; ZelvraCheck/1.0)");
}

TEST(Runner, ResolveOneTakesLiteralsOfTheRightFamilyOnly) {
  Harness h;
  // Passes a default token and waits for the answer, so each call below is a plain function call.
  auto run = [&](std::string host, int family) { return Util::RunSync(h.runner.ResolveOneAsync(host, family, {})); };
  // Brackets, as written around IPv6 addresses in URLs, are removed before the literal is read.
  EXPECT_EQ(run("[::1]", 6), asio::ip::make_address("::1"));
  // A literal of the wrong family gives no address and is not handed to the resolver. Of the four
  // calls just the host name gets that far, hence the count of 1 at the end.
  EXPECT_EQ(run("::1", 4), std::nullopt);
  EXPECT_EQ(run("127.0.0.1", 4), asio::ip::make_address("127.0.0.1"));
  EXPECT_EQ(run("v4.zelvra.test", 4), asio::ip::make_address("127.0.0.4"));
  EXPECT_EQ(h.fake->Count("resolve"), 1);
}

}  // namespace
}  // namespace Halvorn::Client
