// The watch on a simulated timeline: fake clock, scripted pingers, a recorded console.
#include "monitor/monitor_mode.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "collectors/fake_platform.h"
#include "console/fake_terminal.h"
#include "console/ui.h"
#include "monitor/monitor_sim.h"

namespace Halvorn::Client::Monitoring {
namespace {

using namespace ZcMonitorTest;
using ::testing::HasSubstr;
using ::testing::Not;

// One simulated watch. A test fills in the fields, calls Run once and then reads the result,
// Terminal, Pinger and LookedUp. Clock is declared before Pinger because the pinger is built from
// it, and members are initialized in the order of their declaration.
struct Watch {
  std::shared_ptr<FakeClock> Clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakePinger> Pinger = std::make_shared<FakePinger>(Clock);
  std::shared_ptr<ConsoleUi::Testing::FakeTerminal> Terminal = std::make_shared<ConsoleUi::Testing::FakeTerminal>();
  Collectors::InterfaceScan Scan;
  std::map<std::string, std::string> Names;  // host -> address, for the lookups
  WatchServers Options;
  bool Json = false;
  std::vector<std::string> LookedUp;
  // Ctrl+C (the stop token) or the run's cancellation at a time of the watch.
  std::optional<std::chrono::duration<double>> StopAt, CancelRunAt;

  // Both hosts are names that an empty Names map does not resolve, so a Watch left as it is has
  // the public address as its only target.
  Watch() {
    Options.Server4.Host = "v4.server.test";
    Options.Server6.Host = "v6.server.test";
  }

  MonitorMode::Environment Env() {
    MonitorMode::Environment env;
    env.Clock = Clock;
    env.Pinger = Pinger;
    // Scan and Names are copied into the environment as they stand at this call, so a test has to
    // fill them before Run. LookedUp is reached through a pointer instead, so that lookups made
    // during the run show up in this Watch, which must outlive the environment.
    auto scan = Scan;
    env.Scan = [scan](Util::CancelToken) -> asio::awaitable<Collectors::InterfaceScan> { co_return scan; };
    auto names = Names;
    auto* looked = &LookedUp;
    env.Lookup = [names, looked](std::string host, int family,
                                 Util::CancelToken) -> asio::awaitable<std::vector<asio::ip::address>> {
      // Noted before the name is searched for, so a lookup that finds nothing is counted too.
      looked->push_back(host + "/" + std::to_string(family));
      std::vector<asio::ip::address> found;
      auto it = names.find(host);
      if (it == names.end()) co_return found;
      auto a = asio::ip::make_address(it->second);
      // A name with an address of the other family gives an empty list, just like an unknown name:
      // "v6.server.test" asked for with family 4 finds nothing.
      if (a.is_v6() == (family == 6)) found.push_back(a);
      co_return found;
    };
    return env;
  }

  C::MonitorResult Run(std::chrono::seconds duration) {
    ConsoleUi::Ui ui(Terminal, Json, false);
    // Two separate ways to end the run: stop ends the watch early and still gives a result, run
    // makes the whole call throw OperationCancelled. The scheduled callbacks hold both by
    // reference, so they are declared here to live until Simulate has returned.
    Util::CancelSource stop, run;
    // A coroutine lambda keeps its captures in the closure, not in the coroutine's frame. It needs
    // a name here so that the closure is still there while Simulate drives it.
    auto main = [&]() -> asio::awaitable<C::MonitorResult> {
      if (StopAt)
        Util::Spawn([press = At(Clock, *StopAt, [&] { stop.Cancel(); })]() mutable { return std::move(press); });
      if (CancelRunAt)
        Util::Spawn([cancel = At(Clock, *CancelRunAt, [&] { run.Cancel(); })]() mutable { return std::move(cancel); });
      co_return co_await MonitorMode::RunAsync(Env(), duration, Options, ui, stop.Token(), run.Token());
    };
    return Simulate(*Clock, main());
  }

  // The texts of the live status line, in order.
  std::vector<std::string> StatusLines() const {
    // A status line runs from one carriage return to the next one or to a line feed. The trailing
    // spaces go because a shorter line is padded to cover a longer one: "\rabc\rab \n" gives "abc"
    // and "ab".
    std::vector<std::string> out;
    std::string_view text = Terminal->Out;
    for (auto pos = text.find('\r'); pos != std::string_view::npos; pos = text.find('\r', pos + 1)) {
      auto end = text.find_first_of("\r\n", pos + 1);
      std::string line(text.substr(pos + 1, end == std::string_view::npos ? std::string_view::npos : end - pos - 1));
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out.push_back(line);
    }
    return out;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::string_view t = text;
    // A line feed at the end of the text adds no empty last line, but an empty line in the middle
    // is kept: "a\n\nb" gives "a", "" and "b". Without a line feed, substr takes all that is left.
    while (!t.empty()) {
      auto lf = t.find('\n');
      out.emplace_back(t.substr(0, lf));
      if (lf == std::string_view::npos) break;
      t.remove_prefix(lf + 1);
    }
    return out;
  }
};

std::vector<std::string> Labels(const C::MonitorOutage& o) { return C::PresentValues(o.Targets); }

// The bucket comes first, then the target by its place in r.Targets. Nothing is checked on the
// way, so both indexes must exist.
const C::MonitorCell& Cell(const C::MonitorResult& r, std::size_t bucket, std::size_t target) {
  return *(*(*r.Buckets)[bucket]->Cells)[target];
}

TEST(MonitorWatch, TenSecondsOnATerminal) {
  Watch w;
  const auto r = w.Run(10s);
  EXPECT_THAT(w.Terminal->Out,
              HasSubstr("  Monitoring 1 targets for 0:10. Press Ctrl+C to stop early and carry on with the checks.\n"));
  // Status lines at 3, 6 and 9 s; the samples of the last 2 s are not counted yet.
  EXPECT_EQ(w.StatusLines(), (std::vector<std::string>{"  0:03 / 0:10  loss: 1.1.1.1 0%  outages: 0",
                                                       "  0:06 / 0:10  loss: 1.1.1.1 0%  outages: 0",
                                                       "  0:09 / 0:10  loss: 1.1.1.1 0%  outages: 0"}));
  // The live line is ended with a line break.
  EXPECT_EQ(w.Terminal->Out.back(), '\n');
  EXPECT_EQ(r.IntervalMs, 1000);
  EXPECT_EQ(r.BucketSeconds, 10);
  EXPECT_EQ(r.EndedUtc - r.StartedUtc, C::Ticks(10s));
  ASSERT_EQ(r.Targets->size(), 1u);
  EXPECT_EQ((*r.Targets)[0]->Label, "public");
  EXPECT_EQ((*r.Targets)[0]->Address, "1.1.1.1");
  EXPECT_EQ((*r.Targets)[0]->IpVersion, 4);
  ASSERT_EQ(r.Buckets->size(), 1u);
  EXPECT_EQ(Cell(r, 0, 0).Sent, 10);
  EXPECT_EQ(Cell(r, 0, 0).Received, 10);
  EXPECT_EQ(Cell(r, 0, 0).RttAvgMs, 10.0);
  EXPECT_TRUE(r.Outages->empty());
  EXPECT_FALSE(r.StoppedEarly);
}

TEST(MonitorWatch, RedirectedTenSecondsShowsOnlyTheOpeningLine) {
  for (bool json : {false, true}) {
    Watch w;
    // With JSON the opening line goes to the error stream and standard output stays empty, so the
    // text cannot mix with the JSON. Without it, the redirected output gets the line and the error
    // stream stays empty.
    w.Json = json;
    w.Terminal->OutRedirected = !json;
    w.Run(10s);
    const std::string& written = json ? w.Terminal->Err : w.Terminal->Out;
    EXPECT_EQ(written, "  Monitoring 1 targets for 0:10. Press Ctrl+C to stop early and carry on with the checks.\n")
        << json;
    EXPECT_EQ((json ? w.Terminal->Out : w.Terminal->Err), "");
  }
}

TEST(MonitorWatch, RedirectedFullLineAtMostOncePerMinute) {
  Watch w;
  w.Terminal->OutRedirected = true;
  // Every fifth echo is lost. At 1:00 samples 0 to 58 count, and 4, 9, ... 54 are missing: 11 of
  // 59 is 18.6%. At 2:00 it is 23 of 119, or 19.3%. Single losses between answers make no outage.
  w.Pinger->Scripts["1.1.1.1"].Rtt = [](int i) { return i % 5 == 4 ? std::nullopt : std::optional<double>(3.0); };
  w.Run(130s);
  const auto lines = Watch::Lines(w.Terminal->Out);
  std::vector<std::string> status;
  for (const auto& l : lines)
    if (l.find("loss:") != std::string::npos) status.push_back(l);
  // The first refresh at or after 60 s, the next at least 60 s later: 1:00 and 2:00.
  EXPECT_EQ(status, (std::vector<std::string>{"  1:00 / 2:10  loss: 1.1.1.1 18.6%  outages: 0",
                                              "  2:00 / 2:10  loss: 1.1.1.1 19.3%  outages: 0"}));
  EXPECT_THAT(w.Terminal->Out, Not(HasSubstr("\r")));

  Watch shorter;
  shorter.Terminal->OutRedirected = true;
  // One second short of 2:00, so the second full line never comes due.
  shorter.Run(119s);
  std::size_t count = 0;
  for (const auto& l : Watch::Lines(shorter.Terminal->Out)) count += l.find("loss:") != std::string::npos;
  EXPECT_EQ(count, 1u);
}

TEST(MonitorWatch, CtrlCEndsTheWatchEarly) {
  Watch w;
  w.StopAt = 30s;
  const auto r = w.Run(600s);
  EXPECT_TRUE(r.StoppedEarly);
  EXPECT_EQ(r.EndedUtc - r.StartedUtc, C::Ticks(30s));
  EXPECT_EQ(r.BucketSeconds, 10);
  // The buckets cover the 30 seconds that were watched, not the 600 that were asked for.
  ASSERT_EQ(r.Buckets->size(), 3u);
  EXPECT_EQ(Cell(r, 2, 0).Sent, 10);  // 30 whole seconds watched
  EXPECT_EQ(w.StatusLines().size(), 10u);
  EXPECT_EQ(w.StatusLines().back(), "  0:30 / 10:00  loss: 1.1.1.1 0%  outages: 0");
}

TEST(MonitorWatch, CtrlCInTheLastTwoSecondsIsNoEarlyStop) {
  // 1.5 s and 0.1 s before the end: the samples of the last two seconds are still settling, so a
  // stop there counts as a complete watch.
  for (double at : {598.5, 599.9}) {
    Watch w;
    w.StopAt = std::chrono::duration<double>(at);
    const auto r = w.Run(600s);
    EXPECT_FALSE(r.StoppedEarly) << at;
  }
  Watch w;
  // 2.1 s before the end, just outside that window, so this one is an early stop.
  w.StopAt = 597.9s;
  EXPECT_TRUE(w.Run(600s).StoppedEarly);
}

TEST(MonitorWatch, RunCancellationPassesOn) {
  Watch w;
  // Between the first status line at 3 s and the second at 6 s, which is why exactly one line is
  // expected below.
  w.CancelRunAt = 5s;
  EXPECT_THROW(w.Run(60s), Util::OperationCancelled);
  // Nothing more is shown: no end of the live line beyond what was there.
  EXPECT_EQ(w.StatusLines().size(), 1u);
}

TEST(MonitorWatch, TargetsInOrderWithTheirRules) {
  Watch w;
  w.Terminal->Columns = 120;  // room for every target on the live line
  C::NetworkInterfaceInfo eth;
  // The IPv6 address on the interface is what lets the IPv6 gateway and server in;
  // NoIpv6AddressNoIpv6Targets runs without one.
  eth.Addresses = std::vector<std::optional<std::string>>{"192.168.1.20/24", "fd00::20/64"};
  w.Scan.Interfaces.push_back(eth);
  // The IPv6 gateway is listed first but comes out after the IPv4 one, and the second IPv4 gateway
  // is left out: at most one gateway per family is watched. Of the two DNS servers below, only the
  // first becomes a target.
  w.Scan.GatewayAddresses = {asio::ip::make_address("fe80::1"), asio::ip::make_address("192.168.1.1"),
                             asio::ip::make_address("192.168.2.1")};
  w.Scan.DnsServerAddresses = {asio::ip::make_address("192.168.1.53"), asio::ip::make_address("9.9.9.9")};
  w.Names = {{"v4.server.test", "198.51.100.7"}, {"v6.server.test", "2001:db8::7"}};
  const auto r = w.Run(10s);
  std::vector<std::string> got;
  for (const auto& t : C::Present(r.Targets))
    got.push_back(*t.Label + " " + *t.Address + " " + std::to_string(t.IpVersion));
  EXPECT_EQ(got, (std::vector<std::string>{"gateway 192.168.1.1 4", "gateway fe80::1 6", "zelvra-edge 198.51.100.7 4",
                                           "zelvra-edge 2001:db8::7 6", "public 1.1.1.1 4", "dns 192.168.1.53 4"}));
  // The lookups one after the other, IPv4 first.
  EXPECT_EQ(w.LookedUp, (std::vector<std::string>{"v4.server.test/4", "v6.server.test/6"}));
  // One pinger start for each of the six targets.
  EXPECT_EQ(w.Pinger->Started.size(), 6u);
  EXPECT_THAT(w.StatusLines().front(),
              HasSubstr("loss: router 0%, router6 0%, zelvra 0%, zelvra6 0%, 1.1.1.1 0%, dns 0%  outages: 0"));
  ASSERT_EQ(r.Buckets->size(), 1u);
  EXPECT_EQ((*r.Buckets)[0]->Cells->size(), 6u);
}

// The live line is redrawn in place after a carriage return: a line wider than the terminal
// wraps, and every later redraw then lands below the last. Six targets, three of them losing
// echoes (at 0:09 the first eight samples count): the whole line where it fits, else the
// loss part folded, else the worst target alone, never wider than the presenter's width.
TEST(MonitorWatch, TheLiveLineFitsTheTerminalWidth) {
  struct Row {
    int Columns;
    const char* AtNineSeconds;
  };
  // The full line is 104 characters long and fits only the 120 columns. The folded one is exactly
  // 80, so the second row also checks that a line as wide as the terminal is still allowed. The
  // form with the worst target alone takes 46.
  const std::vector<Row> rows = {
      {120, "  0:09 / 1:00  loss: router 0%, router6 0%, zelvra 12.5%, zelvra6 0%, 1.1.1.1 12.5%, dns 25%  outages: 0"},
      {80, "  0:09 / 1:00  loss: zelvra 12.5%, 1.1.1.1 12.5%, dns 25%, others 0%  outages: 0"},
      {60, "  0:09 / 1:00  loss: worst dns 25%  outages: 0"},
      {40, "  0:09 / 1:00  loss: worst dns 25%  outages: 0"},  // the presenter's width is never below 60
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Columns);
    Watch w;
    w.Terminal->Columns = row.Columns;
    C::NetworkInterfaceInfo eth;
    eth.Addresses = std::vector<std::optional<std::string>>{"192.168.1.20/24", "fd00::20/64"};
    w.Scan.Interfaces.push_back(eth);
    w.Scan.GatewayAddresses = {asio::ip::make_address("192.168.1.1"), asio::ip::make_address("fe80::1")};
    w.Scan.DnsServerAddresses = {asio::ip::make_address("192.168.1.53")};
    w.Names = {{"v4.server.test", "198.51.100.7"}, {"v6.server.test", "2001:db8::7"}};
    // The set is copied into the returned lambda, since the parameter is gone by the time the
    // pinger calls it. The numbers are sample indexes: with samples 0 to 7 counted, losing one
    // gives 12.5% and losing 2 and 6 gives 25%.
    auto losing = [](std::set<int> lost) {
      return [lost](int i) { return lost.count(i) ? std::nullopt : std::optional<double>(4.0); };
    };
    w.Pinger->Scripts["198.51.100.7"].Rtt = losing({3});
    w.Pinger->Scripts["1.1.1.1"].Rtt = losing({5});
    w.Pinger->Scripts["192.168.1.53"].Rtt = losing({2, 6});
    w.Run(60s);
    const auto lines = w.StatusLines();
    // Lines come every 3 s, so 19 of them have been drawn by 0:57. The check also guards the index
    // 2 below, which is the line at 0:09.
    ASSERT_GE(lines.size(), 19u);
    EXPECT_EQ(lines[2], row.AtNineSeconds);
    const std::size_t width = static_cast<std::size_t>(std::clamp(row.Columns, 60, 120));
    for (const auto& line : lines) EXPECT_LE(line.size(), width) << line;
    // Nothing before a line's carriage return makes it wider either: the padding that erases
    // a longer line stays within the longest line drawn.
    std::string_view out = w.Terminal->Out;
    for (auto cr = out.find('\r'); cr != std::string_view::npos; cr = out.find('\r', cr + 1)) {
      const auto end = out.find_first_of("\r\n", cr + 1);
      // Measures the raw text with its padding, which StatusLines has stripped from the lines
      // checked above.
      EXPECT_LE((end == std::string_view::npos ? out.size() : end) - cr - 1, width);
    }
  }
  // Every target answering: one short item, at any width the presenter uses.
  Watch clean;
  clean.Scan.GatewayAddresses = {asio::ip::make_address("192.168.1.1")};
  C::NetworkInterfaceInfo eth;
  eth.Addresses = std::vector<std::optional<std::string>>{"192.168.1.20/24", "fd00::20/64"};
  clean.Scan.Interfaces.push_back(eth);
  clean.Scan.GatewayAddresses.push_back(asio::ip::make_address("fe80::1"));
  clean.Scan.DnsServerAddresses = {asio::ip::make_address("192.168.1.53")};
  clean.Names = {{"v4.server.test", "198.51.100.7"}, {"v6.server.test", "2001:db8::7"}};
  clean.Run(10s);
  // Listed one by one, six targets without loss take 97 characters, as
  // TargetsInOrderWithTheirRules shows at 120 columns. This terminal keeps its default width, and
  // the list folds into a single item.
  EXPECT_EQ(clean.StatusLines().back(), "  0:09 / 0:10  loss: all 0%  outages: 0");
}

TEST(MonitorWatch, NoIpv6AddressNoIpv6Targets) {
  Watch w;
  C::NetworkInterfaceInfo eth;
  // No IPv6 address on the interface, so the IPv6 gateway is dropped, and so is the IPv6 server
  // although its name would resolve.
  eth.Addresses = std::vector<std::optional<std::string>>{"192.168.1.20/24"};
  w.Scan.Interfaces.push_back(eth);
  w.Scan.GatewayAddresses = {asio::ip::make_address("fe80::1"), asio::ip::make_address("192.168.1.1")};
  // The first DNS server is the gateway: left out as the same address.
  w.Scan.DnsServerAddresses = {asio::ip::make_address("192.168.1.1")};
  w.Names = {{"v4.server.test", "198.51.100.7"}, {"v6.server.test", "2001:db8::7"}};
  const auto r = w.Run(10s);
  std::vector<std::string> got;
  for (const auto& t : C::Present(r.Targets)) got.push_back(*t.Label + " " + *t.Address);
  EXPECT_EQ(got, (std::vector<std::string>{"gateway 192.168.1.1", "zelvra-edge 198.51.100.7", "public 1.1.1.1"}));
}

TEST(MonitorWatch, ServerLiteralsAndFailedLookups) {
  Watch w;
  C::NetworkInterfaceInfo eth;
  eth.Addresses = std::vector<std::optional<std::string>>{"fd00::20/64"};
  w.Scan.Interfaces.push_back(eth);
  // A literal of the wrong family is left out; a bracketed IPv6 literal is taken as it is.
  w.Options.Server4.Host = "2001:db8::9";
  // The brackets are taken off before the address is used. Neither literal reaches the lookup, not
  // even the one of the wrong family, so LookedUp stays empty. The public IPv4 target is kept
  // although the interface has only an IPv6 address.
  w.Options.Server6.Host = "[2001:db8::8]";
  auto r = w.Run(10s);
  std::vector<std::string> got;
  for (const auto& t : C::Present(r.Targets)) got.push_back(*t.Label + " " + *t.Address);
  EXPECT_EQ(got, (std::vector<std::string>{"zelvra-edge 2001:db8::8", "public 1.1.1.1"}));
  EXPECT_TRUE(w.LookedUp.empty());

  Watch unresolved;  // names that do not resolve leave their targets out
  r = unresolved.Run(10s);
  EXPECT_EQ(r.Targets->size(), 1u);
  // Both names were asked for: the failed IPv4 lookup does not keep the IPv6 one from being made.
  EXPECT_EQ(unresolved.LookedUp.size(), 2u);
}

TEST(MonitorWatch, AnOutageWithItsScope) {
  Watch w;
  w.Scan.GatewayAddresses = {asio::ip::make_address("192.168.1.1")};
  w.Names = {{"v4.server.test", "198.51.100.7"}};
  // The server and the public address stop answering from 20 s to 29 s.
  auto gap = [](int i) { return i >= 20 && i < 30 ? std::nullopt : std::optional<double>(12.0); };
  w.Pinger->Scripts["198.51.100.7"].Rtt = gap;
  w.Pinger->Scripts["1.1.1.1"].Rtt = gap;
  const auto r = w.Run(60s);
  ASSERT_EQ(r.Outages->size(), 1u);
  const auto& o = *(*r.Outages)[0];
  EXPECT_EQ(o.StartUtc - r.StartedUtc, C::Ticks(20s));
  // The outage ends at the first answered sample, 30, not at the last lost one, 29.
  EXPECT_EQ(o.EndUtc - r.StartedUtc, C::Ticks(30s));
  EXPECT_EQ(Labels(o), (std::vector<std::string>{"zelvra-edge", "public"}));
  // The gateway kept answering while both targets beyond it were lost, which makes the scope
  // "upstream".
  EXPECT_EQ(o.Scope, "upstream");
  EXPECT_EQ(Cell(r, 2, 0).Received, 10);  // the router answered throughout
  EXPECT_EQ(Cell(r, 2, 1).Received, 0);
  EXPECT_EQ(Cell(r, 2, 1).Sent, 10);
  // The status line counted it once it had settled.
  EXPECT_THAT(w.StatusLines()[7], HasSubstr("0:24 / 1:00  loss: router 0%, zelvra 13%, 1.1.1.1 13%  outages: 1"));
}

TEST(MonitorWatch, APingerThatCannotStart) {
  Watch w;
  w.Pinger->Scripts["1.1.1.1"].CannotStart = true;
  w.Names = {{"v4.server.test", "198.51.100.7"}};
  const auto r = w.Run(10s);
  // A pinger that never started has sent nothing, so its loss reads "-" instead of 100% and it
  // causes no outage. The server is target 0 here and the public address target 1.
  EXPECT_EQ(w.StatusLines().back(), "  0:09 / 0:10  loss: zelvra 0%, 1.1.1.1 -  outages: 0");
  EXPECT_EQ(Cell(r, 0, 1).Sent, 0);
  EXPECT_EQ(Cell(r, 0, 1).Received, 0);
  EXPECT_TRUE(r.Outages->empty());
}

TEST(MonitorWatch, APingerThatDiesLosesTheRest) {
  for (bool throws : {false, true}) {
    Watch w;
    auto& script = w.Pinger->Scripts["1.1.1.1"];
    // Samples 0 to 11 are answered, so the second bucket holds two replies, 10 and 11. The echoes
    // after that still count as sent and are therefore lost up to the end of the watch, whether
    // the pinger returned or threw.
    script.DiesAt = 12;
    script.DieByThrowing = throws;
    const auto r = w.Run(30s);
    ASSERT_EQ(r.Outages->size(), 1u) << throws;
    const auto& o = *(*r.Outages)[0];
    EXPECT_EQ(o.StartUtc - r.StartedUtc, C::Ticks(12s));
    EXPECT_EQ(o.EndUtc - r.StartedUtc, C::Ticks(30s));
    EXPECT_EQ(o.Scope, "partial");
    EXPECT_EQ(Cell(r, 1, 0).Received, 2);
    EXPECT_EQ(Cell(r, 2, 0).Sent, 10);
    EXPECT_EQ(Cell(r, 2, 0).Received, 0);
  }
}

TEST(MonitorWatch, APingerThatIgnoresItsCancellationDoesNotHangTheWatch) {
  Watch w;
  w.Pinger->Scripts["1.1.1.1"].IgnoresCancel = true;
  // The end time is only bounded, not exact, because the wait for the stubborn pinger is added to
  // the 10 seconds.
  const auto r = w.Run(10s);
  // The watch ends after its grace for the pingers, with what was recorded.
  EXPECT_LT(r.EndedUtc - r.StartedUtc, C::Ticks(20s));
  EXPECT_EQ(Cell(r, 0, 0).Received, 10);
}

TEST(MonitorWatch, AFullTwoHourWatchEndsAMomentLate) {
  Watch w;
  w.Terminal->OutRedirected = true;
  w.Pinger->Scripts["1.1.1.1"].Linger = 5ms;  // the tool takes a moment to go
  const auto r = w.Run(2h);
  EXPECT_EQ(r.EndedUtc - r.StartedUtc, C::Ticks(2h + 5ms));
  EXPECT_EQ(r.BucketSeconds, 15);
  // 7200 s in buckets of 15 s makes 480, and the 5 ms of lingering open one more. No sample was
  // due in that last one, so its cell has nothing sent.
  ASSERT_EQ(r.Buckets->size(), 481u);
  EXPECT_EQ(Cell(r, 479, 0).Sent, 15);
  EXPECT_EQ(Cell(r, 480, 0).Sent, 0);
  EXPECT_FALSE(r.StoppedEarly);
  // One full line a minute when redirected.
  std::size_t lines = 0;
  for (const auto& l : Watch::Lines(w.Terminal->Out)) lines += l.find("loss:") != std::string::npos;
  EXPECT_EQ(lines, 120u);
}

TEST(MonitorWatch, GatewayLossIsLan) {
  Watch w;
  w.Scan.GatewayAddresses = {asio::ip::make_address("192.168.1.1")};
  // The gateway misses samples 3 to 7 and the public address 5 to 8. The losses overlap and become
  // one outage, which ends at 9 s with the first answer of the later target. A lost gateway makes
  // the scope "lan" even though the public address was lost a second longer.
  w.Pinger->Scripts["192.168.1.1"].Rtt = [](int i) { return i >= 3 && i < 8 ? std::nullopt : std::optional(1.0); };
  w.Pinger->Scripts["1.1.1.1"].Rtt = [](int i) { return i >= 5 && i < 9 ? std::nullopt : std::optional(9.0); };
  const auto r = w.Run(20s);
  ASSERT_EQ(r.Outages->size(), 1u);
  EXPECT_EQ((*r.Outages)[0]->Scope, "lan");
  EXPECT_EQ(Labels(*(*r.Outages)[0]), (std::vector<std::string>{"gateway", "public"}));
  EXPECT_EQ((*r.Outages)[0]->EndUtc - r.StartedUtc, C::Ticks(9s));
}

// ---------------------------------------------------------------- pieces

TEST(MonitorPieces, LossTextTable) {
  struct Row {
    std::int32_t Sent;
    std::int32_t Answered;
    std::string Text;
  };
  // One decimal at most, and ".0" is dropped: 2 lost of 10 is "20%". A very small loss can vanish,
  // as 1 of 4000 is 0.025% and shows as "0%". Nothing sent gives "-", which also avoids a division
  // by zero.
  const std::vector<Row> rows = {
      {0, 0, "-"},        {1, 1, "0%"},     {1, 0, "100%"}, {8, 7, "12.5%"},
      {3, 2, "33.3%"},    {3, 1, "66.7%"},  {10, 8, "20%"}, {2000, 1999, "0.1%"},  // 0.05 goes away from zero
      {4000, 3999, "0%"}, {16, 15, "6.3%"},                                        // 6.25
      {86400, 0, "100%"},
  };
  for (const Row& row : rows) {
    SeriesData s;
    s.Sent = row.Sent;
    for (std::int32_t i = 0; i < row.Answered; ++i) s.Replies.Set(i, 1.0);
    EXPECT_EQ(MonitorMode::LossText(s), row.Text) << row.Sent << "/" << row.Answered;
  }
  // Answers at or beyond Sent do not count.
  SeriesData s;
  s.Sent = 2;
  // Samples 0 and 1 were sent and have no reply; the replies at 2 and 3 lie past the sent count.
  s.Replies = {{2, 1.0}, {3, 1.0}};
  EXPECT_EQ(MonitorMode::LossText(s), "100%");
}

TEST(MonitorPieces, StatusNames) {
  // Only the gateway and the server get a "6" for IPv6. The last row shows that a label without a
  // name of its own falls back to "dns".
  const std::vector<std::tuple<std::string, int, std::string>> rows = {
      {"gateway", 4, "router"},
      {"gateway", 6, "router6"},
      {"zelvra-edge", 4, "zelvra"},
      {"zelvra-edge", 6, "zelvra6"},
      {"public", 4, "1.1.1.1"},
      {"dns", 4, "dns"},
      {"dns", 6, "dns"},
      {"other", 4, "dns"},
  };
  for (auto& [label, version, name] : rows) {
    C::MonitorTarget t;
    t.Label = label;
    t.IpVersion = version;
    EXPECT_EQ(MonitorMode::StatusName(t), name);
  }
}

TEST(MonitorPieces, SnapshotLeavesOutTheSettlingWindow) {
  FakeClock clock;
  auto r = std::make_shared<Recorder>(100);
  r->MarkStarted(clock.Now());
  r->Tick(clock.Now() + 9500ms);  // 10 due
  for (int i = 0; i < 10; ++i) r->Record(i, 1.0);
  std::vector<std::shared_ptr<Recorder>> recorders = {r};
  const std::vector<std::pair<double, std::int32_t>> rows = {
      // Truncated toward zero: the first sample counts from 1 s on.
      {0, 0}, {1.0, 0}, {1.5, 1}, {2.0, 1}, {2.999, 1}, {3, 2}, {6, 5}, {9, 8}, {11, 10}, {30, 10},
  };
  // The expected counts follow from taking off two seconds, truncating and adding one. At 1.5 s,
  // -0.5 truncates to 0 and gives one sample; at 9 s, 7 gives 8. At 30 s the result would be 29,
  // but no more than the 10 due samples can count.
  for (auto [elapsed, sent] : rows) {
    const auto s = MonitorMode::Snapshot(recorders, std::chrono::duration<double>(elapsed));
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].Sent, sent) << elapsed;
    EXPECT_EQ(s[0].Replies.CountBelow(1000), sent) << elapsed;  // only the counted samples are copied
  }
  // The due count is nothing before the pinger started and after it could not start.
  Recorder idle(100);
  // A tick before MarkStarted has no start time to count from, so nothing is due. After the start,
  // a tick at 5 s makes six due, samples 0 to 5.
  idle.Tick(clock.Now() + 5s);
  EXPECT_EQ(idle.Sent(), 0);
  idle.MarkStarted(clock.Now());
  idle.Tick(clock.Now() + 5s);
  EXPECT_EQ(idle.Sent(), 6);
  // Takes the due count from 6 back to 0, and the tick and the reply that follow change nothing.
  // This is how a target whose pinger could not start ends up with "-" as its loss.
  idle.MarkNotStarted();
  idle.Tick(clock.Now() + 6s);
  idle.Record(1, 1.0);
  EXPECT_EQ(idle.Sent(), 0);
  EXPECT_EQ(idle.Snapshot(10).Replies.CountBelow(10), 0);
}

TEST(MonitorPieces, FormatDuration) {
  using D = std::chrono::duration<double>;
  EXPECT_EQ(MonitorMode::FormatDuration(D(90)), "1:30");
  EXPECT_EQ(MonitorMode::FormatDuration(D(3600)), "1:00:00");
  // Fractions are cut off, never rounded up, so 3599.999 s stays at 59:59 and does not jump to the
  // form with hours. Hours run on past a day, and a negative duration is shown as zero.
  EXPECT_EQ(MonitorMode::FormatDuration(D(9.99)), "0:09");
  EXPECT_EQ(MonitorMode::FormatDuration(D(86400)), "24:00:00");
  EXPECT_EQ(MonitorMode::FormatDuration(D(3599.999)), "59:59");
  EXPECT_EQ(MonitorMode::FormatDuration(D(-3)), "0:00");
}

// The running platform's watch asks the bundle's resolver: its first address of the family,
// nothing on a failure, and no lookup for a literal.
TEST(MonitorWatch, SystemLookupsGoThroughTheBundlesResolver) {
  auto resolver = std::make_shared<ZcFake::Resolver>();
  resolver->Names = {{"v4.server.test", {"198.51.100.7", "198.51.100.8"}}, {"v6.server.test", {"2001:db8::7"}}};
  auto system = std::make_shared<Platform::System>();
  system->Lookup = resolver;
  const auto env = MonitorMode::SystemEnvironment(system);
  // Goes through Resolve with the system's own lookup function, so bracket removal, literals and
  // the choice of the first address are tested together.
  auto resolve = [&](std::string host, int family) {
    return Util::RunSync(MonitorMode::Resolve(std::move(host), family, env.Lookup, {}));
  };
  EXPECT_EQ(resolve("v4.server.test", 4), asio::ip::make_address("198.51.100.7"));
  // Brackets are removed from a name as well, so the resolver is asked for the bare
  // "v6.server.test".
  EXPECT_EQ(resolve("[v6.server.test]", 6), asio::ip::make_address("2001:db8::7"));
  EXPECT_EQ(resolve("v6.server.test", 4), std::nullopt);  // no data
  EXPECT_EQ(resolve("missing.test", 4), std::nullopt);
  EXPECT_EQ(resolve("[2001:db8::9]", 6), asio::ip::make_address("2001:db8::9"));
  // Five calls but four lookups: the bracketed literal was answered without the resolver, while
  // the two that found nothing did ask it.
  EXPECT_EQ(resolver->Lookups(), (std::vector<std::string>{"v4.server.test/4", "v6.server.test/6",
                                                           "v6.server.test/4", "missing.test/4"}));
}

}  // namespace
}  // namespace Halvorn::Client::Monitoring
