/*
 * Checks the path MTU sweep over its two ways of probing: the macOS ping tools, replaced by a
 * process runner that holds an answer for each payload size, and an ICMP engine, replaced by a
 * function from request to result. Each test builds a system around such a fake, runs the sweep to
 * its end through one blocking helper and looks at the result, often also at what the fake
 * recorded. The expected MTU is the largest passing payload plus its headers, 28 bytes for IPv4
 * and 48 for IPv6.
 */
#include "collectors/mtu_sweep_collector.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "collectors/fake_icmp_echo.h"
#include "contract/report.h"
#include "support/eventually.h"
#include "support/fixture.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/fake_process_runner.h"

namespace Halvorn::Client::Collectors {
namespace {

using namespace std::chrono_literals;
using asio::ip::make_address;
using Util::Testing::FakeProcessRunner;
using ZcTest::FakeIcmpEcho;

// Blocks until the sweep has ended, so a test that has to move a clock meanwhile must call it from
// another thread. The host name is fixed and comes back as the result's target; the address
// decides the IP version.
Contracts::MtuSweepResult Sweep(std::shared_ptr<const Platform::System> system, const std::string& address) {
  return Util::RunSync(
      MtuSweepCollector::SweepAsync(std::move(system), "check4.zelvra.test", make_address(address), {}));
}

std::vector<std::string> MacArgs(const std::string& address, int size) {
  bool v6 = address.find(':') != std::string::npos;
  std::vector<std::string> a{"-D", "-n", "-c", "1"};
  if (!v6) {
    a.push_back("-W");
    a.push_back("1000");
  }
  a.push_back("-s");
  a.push_back(std::to_string(size));
  a.push_back(address);
  return a;
}

// Scripts the tool for every size of the search with `answer(size)`.
void ScriptSizes(FakeProcessRunner& fake, const std::string& address,
                 const std::function<std::optional<Util::Proc::Result>(int)>& answer) {
  bool v6 = address.find(':') != std::string::npos;
  // Both ends are included, 273 sizes in all. 1472 fills a 1500-byte IPv4 packet; IPv6 fills one
  // at 1452 already, so the sizes above that are spare there.
  for (int size = 1200; size <= 1472; ++size)
    fake.Add(v6 ? "/sbin/ping6" : "/sbin/ping", MacArgs(address, size), answer(size));
}

Util::Proc::Result Tool(std::string out, std::string err = "", int exit = 0) {
  Util::Proc::Result r;
  r.ExitCode = exit;
  r.StdOut = std::move(out);
  r.StdErr = std::move(err);
  return r;
}

// Ping counts the 8-byte ICMP header in its reply line but not in its first line: 1472 data bytes
// come back as 1480 bytes.
std::string ReplyText(const std::string& address, int size) {
  return "PING " + address + " (" + address + "): " + std::to_string(size) + " data bytes\n" +
         std::to_string(size + 8) + " bytes from " + address + ": icmp_seq=0 ttl=61 time=1.204 ms\n\n--- " + address +
         " ping statistics ---\n1 packets transmitted, 1 packets received, 0.0% packet loss\n";
}

// Counts over every call the fake has seen, whatever the address, so two sweeps sharing one fake
// add up.
int CallsWithSize(const FakeProcessRunner& fake, int size) {
  int n = 0;
  for (const auto& c : fake.Calls())
    if (c.Args.size() >= 2 && c.Args[c.Args.size() - 2] == std::to_string(size)) ++n;
  return n;
}

TEST(MtuSweepMacTest, FullPathInTwoProbes) {
  FakeProcessRunner fake;
  ScriptSizes(fake, "192.0.2.10", [](int size) { return Tool(ReplyText("192.0.2.10", size)); });
  auto r = Sweep(ZcTest::MacSystem(fake), "192.0.2.10");
  EXPECT_EQ(r.Status, "ok");
  EXPECT_EQ(r.MaxPayload, 1472);
  EXPECT_EQ(r.PathMtu, 1500);
  EXPECT_EQ(r.IpVersion, 4);
  EXPECT_EQ(r.Target, "check4.zelvra.test");
  // When the upper end passes there is nothing left to search: 1200 shows that the target answers,
  // 1472 settles the result. A fatal check, because call 0 is read next.
  ASSERT_EQ(fake.Calls().size(), 2u);
  EXPECT_EQ(fake.Calls()[0].File, "/sbin/ping");
  EXPECT_EQ(fake.Calls()[0].Args, MacArgs("192.0.2.10", 1200));
  // 500 ms more than the tool's own -W wait, which leaves a silent ping time to print its summary
  // before it is stopped.
  EXPECT_EQ(fake.Calls()[0].Limit, 1500ms);
}

TEST(MtuSweepMacTest, PppoePathBothFamilies) {
  FakeProcessRunner fake;
  ScriptSizes(fake, "192.0.2.10", [](int size) {
    // 1464 + 28 = 1492, the largest packet this path lets through.
    if (size <= 1464) return Tool(ReplyText("192.0.2.10", size));
    return Tool(ZcTest::Fixture("macos/ping_df_frag_needed.txt"), "", 2);
  });
  // The local stack refuses what does not fit its own link: "too long" on standard error.
  ScriptSizes(fake, "2001:db8::10", [](int size) {
    // The same 1492 bytes seen from IPv6: 1444 + 40 + 8.
    if (size <= 1444) return Tool(ReplyText("2001:db8::10", size));
    return Tool("PING6(" + std::to_string(size + 48) + "=40+8+" + std::to_string(size) + " bytes)\n",
                ZcTest::Fixture("macos/ping6_df_too_long_stderr.txt"), 2);
  });
  auto v4 = Sweep(ZcTest::MacSystem(fake), "192.0.2.10");
  EXPECT_EQ(v4.Status, "ok");
  EXPECT_EQ(v4.MaxPayload, 1464);
  EXPECT_EQ(v4.PathMtu, 1492);
  auto v6 = Sweep(ZcTest::MacSystem(fake), "2001:db8::10");
  EXPECT_EQ(v6.Status, "ok");
  EXPECT_EQ(v6.IpVersion, 6);
  EXPECT_EQ(v6.MaxPayload, 1444);
  EXPECT_EQ(v6.PathMtu, 1492);
  // Too big ends a size at once: every failing size was tried exactly once.
  EXPECT_EQ(CallsWithSize(fake, 1472), 1);
  // With 48 bytes of headers these two sizes make packets of 1500 and 1496 bytes, both over 1492.
  // The search has to get below them to end at 1444.
  EXPECT_EQ(CallsWithSize(fake, 1452), 1);
  EXPECT_EQ(CallsWithSize(fake, 1448), 1);
}

TEST(MtuSweepMacTest, NotPermittedIsUnsupportedInEitherFamily) {
  for (std::string address : {"192.0.2.10", "2001:db8::10"}) {
    SCOPED_TRACE(address);
    FakeProcessRunner fake;
    ScriptSizes(fake, address,
                [](int) { return Tool("", ZcTest::Fixture("macos/ping6_df_not_permitted_stderr.txt"), 71); });
    EXPECT_EQ(Sweep(ZcTest::MacSystem(fake), address).Status, "unsupported");
  }
  // A tool that cannot be started is reported like a refused one, and no size or MTU is filled in.
  FakeProcessRunner missing;
  missing.AddMissing("/sbin/ping");
  auto r = Sweep(ZcTest::MacSystem(missing), "192.0.2.10");
  EXPECT_EQ(r.Status, "unsupported");
  EXPECT_FALSE(r.MaxPayload);
  EXPECT_FALSE(r.PathMtu);
}

TEST(MtuSweepMacTest, SilentTargetIsBlockedAfterThreeAttempts) {
  FakeProcessRunner fake;
  ScriptSizes(fake, "192.0.2.10", [](int) { return Tool(ZcTest::Fixture("macos/ping_df_no_reply.txt"), "", 2); });
  auto r = Sweep(ZcTest::MacSystem(fake), "192.0.2.10");
  EXPECT_EQ(r.Status, "icmp-blocked");
  EXPECT_FALSE(r.MaxPayload);
  // Three calls are one size tried three times: without any answer at the first size, the sweep
  // does not go on to others.
  EXPECT_EQ(fake.Calls().size(), 3u);
}

TEST(MtuSweepEngineTest, PathMtuFromTooBigAndLocalRefusal) {
  // Our link takes 1500 bytes, a router on the way 1492.
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) {
    int overhead = r.Target.is_v6() ? 48 : 28;
    // Tested before the router's limit, since a packet too large for the own link never reaches a
    // router. IPv4 at 1472 makes exactly 1500 bytes, passes here and meets the router's 1492
    // below.
    if (r.PayloadBytes + overhead > 1500) return ZcTest::Status(Platform::EchoStatus::LocalTooBig);
    if (r.PayloadBytes + overhead > 1492) {
      auto e =
          ZcTest::Status(Platform::EchoStatus::TooBig, make_address(r.Target.is_v6() ? "fd00::1" : "10.0.0.1"), 1.0);
      e.Mtu = 1492;
      return e;
    }
    return ZcTest::Reply(r, 1.0);
  });
  auto system = ZcTest::LinuxSystem(engine);
  auto v4 = Sweep(system, "10.13.3.2");
  EXPECT_EQ(v4.Status, "ok");
  EXPECT_EQ(v4.MaxPayload, 1464);
  EXPECT_EQ(v4.PathMtu, 1492);
  auto v6 = Sweep(system, "fd13:3::2");
  EXPECT_EQ(v6.MaxPayload, 1444);
  EXPECT_EQ(v6.PathMtu, 1492);
  // Counts 1472 over both families. The IPv4 sweep accounts for the single request, so IPv6 must
  // not try that size at all.
  int too = 0;
  for (const auto& r : engine->Requests()) {
    EXPECT_TRUE(r.DontFragment);
    EXPECT_EQ(r.Ttl, 64);
    EXPECT_EQ(r.Limit, 1000ms);
    if (r.PayloadBytes == 1472) ++too;
  }
  EXPECT_EQ(too, 1);  // no retry after "too big"
}

TEST(MtuSweepEngineTest, OutcomesWithoutAnAnswer) {
  auto silent = std::make_shared<FakeIcmpEcho>(
      [](const Platform::EchoRequest&, int) { return ZcTest::Status(Platform::EchoStatus::Timeout); });
  EXPECT_EQ(Sweep(ZcTest::LinuxSystem(silent), "10.13.3.3").Status, "icmp-blocked");
  EXPECT_EQ(silent->Requests().size(), 3u);

  // A reply after two losses still passes.
  auto late = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int nth) {
    // The index starts at 0, so requests 2, 5, 8 and so on are answered. This lines up with the
    // sizes only if each takes exactly three attempts: 0 to 2 for the first, 3 to 5 for the next.
    return nth % 3 == 2 ? ZcTest::Reply(r, 1.0) : ZcTest::Status(Platform::EchoStatus::Timeout);
  });
  EXPECT_EQ(Sweep(ZcTest::LinuxSystem(late), "10.13.3.2").MaxPayload, 1472);

  auto denied = std::make_shared<FakeIcmpEcho>(
      [](const Platform::EchoRequest&, int) { return ZcTest::Status(Platform::EchoStatus::NotPermitted); });
  EXPECT_EQ(Sweep(ZcTest::LinuxSystem(denied), "fd13:3::2").Status, "unsupported");
  // A system without an ICMP engine ends the same way as one that refuses the socket.
  EXPECT_EQ(Sweep(ZcTest::LinuxSystem(nullptr), "10.13.3.2").Status, "unsupported");
}

TEST(MtuSweepEngineTest, CancellationPassesOn) {
  Util::CancelSource cancel;
  // Cancelled before the sweep begins. The engine would answer everything, so only the token can
  // end it with an exception.
  cancel.Cancel();
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) { return ZcTest::Reply(r, 1); });
  EXPECT_THROW(Util::RunSync(MtuSweepCollector::SweepAsync(ZcTest::LinuxSystem(engine), "x", make_address("10.0.0.1"),
                                                           cancel.Token())),
               Util::OperationCancelled);
}

// The pause between a size's attempts passes on the platform's clock: with nothing answering,
// the sweep ends when virtual time has passed two pauses for every size it tried, no sooner.
TEST(MtuSweepEngineTest, PausesRunOnThePlatformClock) {
  auto engine =
      std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest&, int) { return Platform::EchoResult{}; });
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  auto system = std::make_shared<Platform::System>();
  system->Icmp = engine;
  system->Time = clock;
  // The sweep blocks its thread while it waits on the virtual clock, so this thread has to stay
  // free to advance it.
  auto done = std::async(std::launch::async, [&] { return Sweep(system, "10.0.0.1"); });
  const auto ready = [&] { return done.wait_for(0ms) == std::future_status::ready; };
  while (!ready()) {
    // Waits for a timer before each step; advancing earlier would add time that no pause had asked
    // for. The sweep may also end instead of setting another timer.
    ASSERT_TRUE(ZcTest::Eventually([&] { return clock->PendingTimers() > 0 || ready(); }));
    if (!ready()) clock->Advance(150ms);
  }
  const auto r = done.get();
  EXPECT_EQ(r.Status, "icmp-blocked");
  const auto echoes = engine->Requests().size();
  ASSERT_GT(echoes, 0u);
  EXPECT_EQ(echoes % 3, 0u);
  // Three attempts have two pauses of 150 ms between them and none after the last, so three echoes
  // make 300 ms.
  EXPECT_EQ(clock->Elapsed(), 300ms * static_cast<int>(echoes / 3));
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
