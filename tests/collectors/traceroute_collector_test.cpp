/*
 * Checks the traceroute collector in two settings: as a macOS system with a fake process runner
 * fed fixture text, and as a Linux system with scripted echo engines. Small helpers run a trace to
 * its end and reduce the result to plain hops, TTLs or addresses for comparison. The window tests
 * put the collector and an echo engine on one shared virtual clock. The engine logs each probe
 * with its virtual send time, and a timeline object moves the clock and compares that log with the
 * hops due. Timeline steps must come in rising time order, because each one counts from the probes
 * the step before it saw.
 */
#include "collectors/traceroute_collector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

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
using Contracts::TracerouteHop;
using Util::Testing::FakeProcessRunner;
using ZcTest::FakeIcmpEcho;
using ZcTest::Fixture;

// Blocks until the trace has finished, so a test can check a plain value. The address must be a
// valid IP literal, since make_address throws on other text. The host name is the same in each
// trace.
Contracts::TracerouteResult Trace(std::shared_ptr<const Platform::System> system, const std::string& address) {
  return Util::RunSync(
      TracerouteCollector::TraceAsync(std::move(system), "check.zelvra.example", make_address(address), {}));
}

Util::Proc::Result Output(std::string out) {
  Util::Proc::Result r;
  r.StdOut = std::move(out);
  return r;
}

// Numeric output, ICMP probes, three per hop, one second of wait, at most 30 hops. A fully silent
// path could take 30 x 3 x 1 s = 90 s, which is longer than the 45 s process limit checked below.
std::vector<std::string> ToolArgs(const std::string& address) {
  return {"-n", "-I", "-q", "3", "-w", "1", "-m", "30", address};
}

// Copies the hops out of their holders. A result without a hop list and one with an empty list
// both give an empty vector, so callers can't tell the two apart. An entry must not be null, as it
// is dereferenced.
std::vector<TracerouteHop> Hops(const Contracts::TracerouteResult& r) {
  std::vector<TracerouteHop> out;
  if (r.Hops)
    for (const auto& h : *r.Hops) out.push_back(*h);
  return out;
}

// A hop with one unanswered probe. The trim table compares TTLs alone, so the round-trip value
// here has no influence on its outcome.
TracerouteHop Hop(int ttl, std::optional<std::string> address) {
  TracerouteHop h;
  h.Ttl = ttl;
  h.Address = std::move(address);
  h.RttMs = std::vector<std::optional<double>>{std::nullopt};
  return h;
}

std::vector<int> Ttls(const std::vector<TracerouteHop>& hops) {
  std::vector<int> out;
  for (const auto& h : hops) out.push_back(h.Ttl);
  return out;
}

TEST(TracerouteMacTest, ToolsArgumentsAndReachedTarget) {
  FakeProcessRunner fake;
  fake.Add("/usr/sbin/traceroute", ToolArgs("1.1.1.1"), Output(Fixture("macos/traceroute_reached.txt")));
  fake.Add("/usr/sbin/traceroute6", ToolArgs("2606:4700:4700::1111"), Output(Fixture("macos/traceroute6_reached.txt")));
  auto v4 = Trace(ZcTest::MacSystem(fake), "1.1.1.1");
  EXPECT_TRUE(v4.Reached);
  EXPECT_EQ(v4.TargetAddress, "1.1.1.1");
  EXPECT_EQ(v4.IpVersion, 4);
  auto hops = Hops(v4);
  // Hop 3 is silent but has answering hops after it, so it stays in the list. A silent hop in the
  // middle of a path is not trimmed.
  EXPECT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(hops[0].Address, "192.168.1.1");
  EXPECT_EQ(*hops[0].RttMs, (std::vector<std::optional<double>>{2.35, 1.88, 1.9}));
  EXPECT_FALSE(hops[2].Address);
  auto v6 = Trace(ZcTest::MacSystem(fake), "2606:4700:4700::1111");
  EXPECT_TRUE(v6.Reached);
  EXPECT_EQ(v6.IpVersion, 6);
  EXPECT_EQ(Hops(v6).size(), 3u);
  // An ASSERT, because the next line indexes the first call. The two traces share one fake, so one
  // IPv4 and one IPv6 run make two calls.
  ASSERT_EQ(fake.Calls().size(), 2u);
  EXPECT_EQ(fake.Calls()[0].Limit, 45000ms);
}

TEST(TracerouteMacTest, SilentTailTrimmedAndMissingTool) {
  FakeProcessRunner fake;
  fake.Add("/usr/sbin/traceroute", ToolArgs("203.0.113.50"), Output(Fixture("macos/traceroute_silent_tail.txt")));
  auto r = Trace(ZcTest::MacSystem(fake), "203.0.113.50");
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(Ttls(Hops(r)), (std::vector<int>{1, 2}));

  // With the tool missing the collector still gives a result: not reached, no hops, but with the
  // target address filled in.
  FakeProcessRunner missing;
  missing.AddMissing("/usr/sbin/traceroute6");
  auto none = Trace(ZcTest::MacSystem(missing), "2001:db8::1");
  EXPECT_FALSE(none.Reached);
  EXPECT_TRUE(Hops(none).empty());
  EXPECT_EQ(none.TargetAddress, "2001:db8::1");
  // A zone is written as its number, as everywhere in the report (the loopback's would have a name).
  EXPECT_EQ(Trace(ZcTest::MacSystem(missing), "fe80::1%1").TargetAddress, "fe80::1%1");
}

TEST(TracerouteTrimTest, TableOfCases) {
  auto answering = [](std::initializer_list<int> answer, int count) {
    std::vector<TracerouteHop> hops;
    for (int ttl = 1; ttl <= count; ++ttl) {
      bool a = std::find(answer.begin(), answer.end(), ttl) != answer.end();
      hops.push_back(Hop(ttl, a ? std::optional<std::string>("10.0.0." + std::to_string(ttl)) : std::nullopt));
    }
    return hops;
  };
  struct Case {
    const char* Name;
    std::vector<TracerouteHop> Hops;
    // The TTL at which the target was reached, or empty if it was not.
    std::optional<std::int32_t> Reaching;
    std::vector<int> Kept;
  };
  // With a reaching TTL the list is cut right after it. Without one it is cut after the last
  // answering hop plus one silent hop, if there is one: answers at 1-5 of 30 keep 1-6, no answer
  // at all keeps hop 1, and answers at both of two hops leave nothing to add.
  std::vector<Case> cases{
      {"reached at 7, hops 8 and 9 listed", answering({1, 2, 3, 4, 5, 6, 7, 8, 9}, 9), 7, {1, 2, 3, 4, 5, 6, 7}},
      {"hops 1-5 answer, 6-30 silent", answering({1, 2, 3, 4, 5}, 30), std::nullopt, {1, 2, 3, 4, 5, 6}},
      {"nothing answers", answering({}, 30), std::nullopt, {1}},
      {"reached at 3 and again later", answering({1, 2, 3, 4, 5}, 5), 3, {1, 2, 3}},
      {"last hop answers, nothing after it", answering({1, 2}, 2), std::nullopt, {1, 2}},
      {"empty", {}, std::nullopt, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(Ttls(TracerouteCollector::TrimHops(c.Hops, c.Reaching)), c.Kept);
  }
}

// A path of two routers before the target at TTL 3.
Platform::EchoResult Path(const Platform::EchoRequest& r, bool targetSilent) {
  if (r.Ttl == 1) return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.13.1.1"), 0.5);
  if (r.Ttl == 2) return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.13.2.2"), 1.005);
  // Reached for TTL 3 and above, so a silent target is silent at each later TTL as well.
  if (targetSilent) return ZcTest::Status(Platform::EchoStatus::Timeout);
  return ZcTest::Reply(r, 1.5);
}

TEST(TracerouteEngineTest, HopsUpToTheTarget) {
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) { return Path(r, false); });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.3.2");
  EXPECT_TRUE(r.Reached);
  auto hops = Hops(r);
  ASSERT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(hops[0].Address, "10.13.1.1");
  EXPECT_EQ(hops[1].Address, "10.13.2.2");
  EXPECT_EQ(hops[2].Address, "10.13.3.2");
  EXPECT_EQ(*hops[1].RttMs, (std::vector<std::optional<double>>{1.0, 1.0, 1.0}));  // 1.005 rounds to even
  // This covers each request, including those for hops past the target if some were started. That
  // is why the TTL is held to an upper bound and not to 3.
  for (const auto& q : engine->Requests()) {
    EXPECT_EQ(q.Limit, 1000ms);
    EXPECT_FALSE(q.DontFragment);
    EXPECT_LE(q.Ttl, 30);
  }
}

TEST(TracerouteEngineTest, SilentTargetEndsWithOneSilentHop) {
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) { return Path(r, true); });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.3.3");
  EXPECT_FALSE(r.Reached);
  auto hops = Hops(r);
  // Hops 1 and 2 answer and 3 to 30 don't, so the trim keeps the two routers and one silent hop.
  ASSERT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(hops[2].Address);
  // A silent hop still lists its three probes, each without a time, rather than an empty list.
  EXPECT_EQ(*hops[2].RttMs, (std::vector<std::optional<double>>{std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(engine->Requests().size(), 90u);  // every hop up to 30, three probes each
}

TEST(TracerouteEngineTest, FirstAnswerNamesTheHop) {
  // Probes of hop 1 answered by two routers, the first probe lost.
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int nth) {
    if (r.Ttl == 1) {
      switch (nth % 3) {
        case 0: return ZcTest::Status(Platform::EchoStatus::Timeout);
        case 1: return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.0.0.2"), 2.0);
        default: return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.0.0.3"), 3.0);
      }
    }
    return ZcTest::Reply(r, 4.0);
  });
  auto hops = Hops(Trace(ZcTest::LinuxSystem(engine), "10.0.0.9"));
  ASSERT_EQ(hops.size(), 2u);
  ASSERT_TRUE(hops[0].Address);
  // Either router is accepted, so the test does not depend on which of the two answers is taken
  // first. The lost probe must not leave the hop without an address.
  EXPECT_TRUE(*hops[0].Address == "10.0.0.2" || *hops[0].Address == "10.0.0.3");
  int answered = 0;
  // has_value() adds 0 or 1, so the sum is the number of probes with a time: two of three here.
  for (const auto& t : *hops[0].RttMs) answered += t.has_value();
  EXPECT_EQ(answered, 2);
}

TEST(TracerouteEngineTest, EndsAtTheHopThatReportsTheTargetUnreachable) {
  // The second router has no route: it answers every later TTL with "unreachable".
  auto engine = std::make_shared<FakeIcmpEcho>([](const Platform::EchoRequest& r, int) {
    if (r.Ttl == 1) return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.13.1.1"), 0.5);
    return ZcTest::Status(Platform::EchoStatus::Unreachable, make_address("10.13.2.2"), 0.75);
  });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.9.9");
  EXPECT_FALSE(r.Reached);
  auto hops = Hops(r);
  ASSERT_EQ(Ttls(hops), (std::vector<int>{1, 2}));
  EXPECT_EQ(hops[1].Address, "10.13.2.2");
  EXPECT_EQ(*hops[1].RttMs, (std::vector<std::optional<double>>{0.75, 0.75, 0.75}));
  // Six hops of three probes make 18. Hops beyond the second may already be out when the
  // unreachable answer arrives, so the count has an upper bound and no exact value.
  EXPECT_LE(engine->Requests().size(), 18u);  // no batch after the first
}

// Probes that are not permitted and a system without an echo engine both give an empty hop list,
// not a list of silent hops.
TEST(TracerouteEngineTest, NoSocketIsNoTrace) {
  auto engine = std::make_shared<FakeIcmpEcho>(
      [](const Platform::EchoRequest&, int) { return ZcTest::Status(Platform::EchoStatus::NotPermitted); });
  auto r = Trace(ZcTest::LinuxSystem(engine), "10.13.3.2");
  EXPECT_FALSE(r.Reached);
  EXPECT_TRUE(Hops(r).empty());
  EXPECT_TRUE(Hops(Trace(ZcTest::LinuxSystem(nullptr), "10.13.3.2")).empty());
}

// ---------------------------------------------------------------- the window on a virtual clock

// A path on the virtual clock: each echo's answer (a function of its TTL and of how many probes
// that TTL had before) arrives after its round trip; a lost probe ends after its wait.
class ClockedPath final : public Platform::IcmpEcho {
 public:
  using Answer = std::function<Platform::EchoResult(int ttl, int nth)>;
  struct Sent {
    int Ttl;
    long long AtMs;
  };

  ClockedPath(std::shared_ptr<ZcTest::VirtualClock> clock, Answer answer)
      : clock_(std::move(clock)), answer_(std::move(answer)) {}

  asio::awaitable<Platform::EchoResult> EchoAsync(Platform::EchoRequest request, Util::CancelToken cancel) override {
    Platform::EchoResult result;
    {
      // Answer, count and log entry are made under one lock, so probes running at the same time
      // get distinct numbers. The lock ends with this block, before the co_await, so that it is
      // not held while the coroutine is suspended.
      std::lock_guard lock(mutex_);
      // The count is read before it is raised: the first probe of a TTL gets nth 0, the third gets
      // 2.
      result = answer_(request.Ttl, counts_[request.Ttl]++);
      sent_.push_back({request.Ttl, std::chrono::duration_cast<std::chrono::milliseconds>(clock_->Elapsed()).count()});
      ++out_[request.Ttl];
      // The map has one entry per TTL with echoes out, so its size counts hops, not probes. Three
      // probes out for TTL 4 count as one hop.
      mostHopsOut_ = std::max(mostHopsOut_, out_.size());
    }
    // A timeout lasts as long as the request allows. Other answers take their round trip rounded
    // to whole milliseconds, or no time if they have none. That time is not capped by the
    // request's limit, which lets a test make a probe hang for 60 s.
    auto wait = result.Status == Platform::EchoStatus::Timeout
                    ? request.Limit
                    : std::chrono::milliseconds(std::llround(result.RttMs.value_or(0)));
    // Holds an exception from the wait, such as a cancellation, until the echo has been taken off
    // the books. Without this a cancelled probe would stay in out_ and HopsOut() would never get
    // back to 0.
    std::exception_ptr failure;
    try {
      co_await Util::Delay(clock_, wait, cancel);
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex_);
      // The entry is erased at zero and not left there, since out_.size() is read as the number of
      // hops out.
      if (--out_[request.Ttl] == 0) out_.erase(request.Ttl);
    }
    if (failure) std::rethrow_exception(failure);
    co_return result;
  }

  // Returns a copy taken under the lock, so a caller can walk it while further probes are being
  // logged.
  std::vector<Sent> SentSoFar() const {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  std::size_t HopsOut() const {
    std::lock_guard lock(mutex_);
    return out_.size();
  }
  std::size_t MostHopsOut() const {
    std::lock_guard lock(mutex_);
    return mostHopsOut_;
  }

 private:
  std::shared_ptr<ZcTest::VirtualClock> clock_;
  Answer answer_;
  mutable std::mutex mutex_;
  // Probes sent per TTL so far. Unlike out_ it never goes down, so it can number the probes.
  std::map<int, int> counts_;
  std::vector<Sent> sent_;
  std::map<int, int> out_;  // echoes out per TTL
  std::size_t mostHopsOut_ = 0;
};

// Router k has the address 10.0.k.1. For TTL 10 that would be the target's own address, so paths
// here switch to Target by then.
Platform::EchoResult Router(int ttl, double ms) {
  return ZcTest::Status(Platform::EchoStatus::TimeExceeded, make_address("10.0." + std::to_string(ttl) + ".1"), ms);
}
// The address must stay the same as the one TraceTimeline traces to.
Platform::EchoResult Target(double ms) {
  return ZcTest::Status(Platform::EchoStatus::Reply, make_address("10.0.10.1"), ms);
}
Platform::EchoResult Lost() { return ZcTest::Status(Platform::EchoStatus::Timeout); }

// Ten hops, each router k answering after k ms, the target at hop 10 after 10 ms.
Platform::EchoResult TenHops(int ttl, int) { return ttl >= 10 ? Target(10) : Router(ttl, ttl); }

// A trace on the path, driven along a scripted timeline: at each step the clock moves on and the
// hops that must start then are awaited and checked.
class TraceTimeline {
 public:
  explicit TraceTimeline(ClockedPath::Answer answer)
      : clock_(std::make_shared<ZcTest::VirtualClock>()), path_(std::make_shared<ClockedPath>(clock_, answer)) {
    auto system = std::make_shared<Platform::System>();
    system->Os = Platform::OsKind::Linux;
    system->Icmp = path_;
    // The collector gets the same clock as the path, so its own time budget and the probes' waits
    // move together when a step advances the clock.
    system->Time = clock_;
    std::shared_ptr<const Platform::System> bundle = system;
    auto token = cancel_.Token();
    trace_ = Util::Spawn([bundle, token] {
      return TracerouteCollector::TraceAsync(bundle, "check.zelvra.example", make_address("10.0.10.1"), token);
    });
  }

  void Cancel() { cancel_.Cancel(); }
  Util::Pending<Contracts::TracerouteResult>& Trace() { return trace_; }

  // At `ms`, exactly these hops start (three probes each), and no others.
  void At(long long ms, std::vector<int> ttls) {
    SCOPED_TRACE("at " + std::to_string(ms) + " ms");
    clock_->AdvanceTo(ZcTest::VirtualClock::Start() + std::chrono::milliseconds(ms));
    // Three probes for each hop due, on top of those already seen. With an empty list the wait
    // below is met at once, and the step checks that nothing has started so far.
    const std::size_t want = seen_ + ttls.size() * 3;
    ASSERT_TRUE(ZcTest::Eventually([&] { return path_->SentSoFar().size() >= want; }));
    auto sent = path_->SentSoFar();
    std::vector<int> got;
    // Looks at the whole log past the last step, not just at the number awaited, so a surplus
    // probe fails the comparison below.
    for (std::size_t i = seen_; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].AtMs, ms) << "hop " << sent[i].Ttl;
      got.push_back(sent[i].Ttl);
    }
    std::vector<int> expected;
    for (int ttl : ttls) expected.insert(expected.end(), 3, ttl);
    // Probes of hops that start together may be logged in any order. The expected list is not
    // sorted, so the TTLs must be passed in ascending order: {7, 8} becomes 7, 7, 7, 8, 8, 8.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    // Moves on to the real count even after a mismatch, so one surplus probe is not reported again
    // by the next step.
    seen_ = sent.size();
  }

  // The trace is still running just before `ms` and has ended at `ms`, with no more probes
  // started; what it left out is ended.
  Contracts::TracerouteResult EndsAt(long long ms) {
    clock_->AdvanceTo(ZcTest::VirtualClock::Start() + std::chrono::milliseconds(ms - 1));
    // A real pause while the virtual clock stands still. It gives a trace that would end too early
    // the time to do so, as there is no event to wait for when nothing should happen.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(trace_.Done()) << "ended before " << ms << " ms";
    clock_->AdvanceTo(ZcTest::VirtualClock::Start() + std::chrono::milliseconds(ms));
    // A trace that has not ended must not be awaited below: the clock no longer moves and the test
    // could hang, so the failure is recorded and an empty result returned.
    if (!ZcTest::Eventually([&] { return trace_.Done(); })) {
      ADD_FAILURE() << "not ended at " << ms << " ms";
      return {};
    }
    auto r = Util::RunSync(trace_.Await({}));
    EXPECT_EQ(path_->SentSoFar().size(), seen_) << "probes started after the last step";
    // Probes still out when the trace ends must be stopped too, leaving no echo and no timer on
    // the clock.
    EXPECT_TRUE(ZcTest::Eventually([&] { return path_->HopsOut() == 0 && clock_->PendingTimers() == 0; }));
    return r;
  }

  const ClockedPath& Path() const { return *path_; }

 private:
  std::shared_ptr<ZcTest::VirtualClock> clock_;
  std::shared_ptr<ClockedPath> path_;
  Util::CancelSource cancel_;
  Util::Pending<Contracts::TracerouteResult> trace_;
  // The number of logged probes that earlier steps have already checked.
  std::size_t seen_ = 0;
};

std::vector<std::optional<std::string>> Addresses(const std::vector<TracerouteHop>& hops) {
  std::vector<std::optional<std::string>> out;
  for (const auto& h : hops) out.push_back(h.Address);
  return out;
}

TEST(TracerouteWindowTest, NextHopStartsAsSoonAsOneSettles) {
  // Hop k, started at s, settles at s + k ms up to hop 10, and its slot goes to the next TTL at
  // that moment. Hop 4 settles at 4 ms and lets hop 10 start, which ends at 4 + 10 = 14 ms. Until
  // then the target's distance is unknown, so hops 11 to 15 start as well and are dropped from the
  // result.
  TraceTimeline t(TenHops);
  t.At(0, {1, 2, 3, 4, 5, 6});
  t.At(1, {7});  // hop 1 answered after 1 ms
  t.At(2, {8});
  t.At(3, {9});
  t.At(4, {10});
  t.At(5, {11});
  t.At(6, {12});
  t.At(8, {13});  // hop 7, started at 1 ms, answered after 7 ms
  t.At(10, {14});
  t.At(12, {15});
  // Hop 10 (started at 4 ms) reaches the target at 14 ms, when every hop before it has settled.
  auto r = t.EndsAt(14);
  EXPECT_TRUE(r.Reached);
  auto hops = Hops(r);
  EXPECT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(hops[3].Address, "10.0.4.1");
  EXPECT_EQ(*hops[3].RttMs, (std::vector<std::optional<double>>{4.0, 4.0, 4.0}));
  EXPECT_EQ(hops[9].Address, "10.0.10.1");
  EXPECT_EQ(t.Path().MostHopsOut(), 6u);
}

TEST(TracerouteWindowTest, HeldHopHoldsOnlyItself) {
  struct Case {
    const char* Name;
    ClockedPath::Answer Answer;
    long long EndMs;
    std::optional<std::string> Address;
    std::vector<std::optional<double>> Times;
  };
  // Both cases share one timeline, since hop 3 keeps its slot either way. In the first its lost
  // probe ends at 1000 ms and the two answers count. In the second its answers would come at 60 s,
  // so the budget ends the trace at 45 s and hop 3 is recorded as silent.
  std::vector<Case> cases{
      {"the second probe of hop 3 is lost: hop 3 waits out its 1 s while the others go on",
       [](int ttl, int nth) { return ttl == 3 && nth == 1 ? Lost() : TenHops(ttl, nth); },
       1000,
       "10.0.3.1",
       {3.0, std::nullopt, 3.0}},
      {"an engine lets hop 3's probes hang past their wait: the 45 s budget ends the trace",
       [](int ttl, int nth) { return ttl == 3 ? Router(3, 60000) : TenHops(ttl, nth); },
       45000,
       std::nullopt,
       {std::nullopt, std::nullopt, std::nullopt}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TraceTimeline t(c.Answer);
    t.At(0, {1, 2, 3, 4, 5, 6});
    t.At(1, {7});
    t.At(2, {8});
    t.At(4, {9});  // hop 3 frees no slot at 3 ms
    t.At(5, {10});
    t.At(6, {11});
    t.At(8, {12});
    t.At(10, {13});
    t.At(13, {14});
    // Hops 11 to 14 are still out here, but they lie past the target, so just hop 3 keeps the
    // trace open. No new hop may start once the target has answered.
    t.At(15, {});  // hop 10 reaches the target; hop 3 still waits
    auto r = t.EndsAt(c.EndMs);
    EXPECT_TRUE(r.Reached);
    auto hops = Hops(r);
    EXPECT_EQ(Ttls(hops), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(hops[2].Address, c.Address);
    EXPECT_EQ(*hops[2].RttMs, c.Times);
    EXPECT_EQ(t.Path().MostHopsOut(), 6u);
  }
}

TEST(TracerouteWindowTest, CancellationEndsTheTraceWithTheCancellation) {
  TraceTimeline t(TenHops);
  t.At(0, {1, 2, 3, 4, 5, 6});
  t.Cancel();  // the probes end cancelled and settle their hops at once; no hop may start after
  // The clock stays at 0 ms, so the trace has to end through the cancellation and not because a
  // probe ran out of time.
  ASSERT_TRUE(ZcTest::Eventually([&] { return t.Trace().Done(); }));
  EXPECT_THROW(Util::RunSync(t.Trace().Await({})), Util::OperationCancelled);
  EXPECT_TRUE(ZcTest::Eventually([&] { return t.Path().HopsOut() == 0; }));
  // The 18 probes of the first six hops. The slots freed by the cancellation must not be filled
  // again.
  EXPECT_EQ(t.Path().SentSoFar().size(), 18u);
}

TEST(TracerouteWindowTest, NeverMoreHopsOutThanTheLimit) {
  // Two routers, then nothing answers: all 30 hops are probed, six at a time, in five waits.
  TraceTimeline t([](int ttl, int) { return ttl <= 2 ? Router(ttl, ttl) : Lost(); });
  t.At(0, {1, 2, 3, 4, 5, 6});
  t.At(1, {7});
  t.At(2, {8});
  // Hops 3 to 6 started at 0 ms and time out together, so four slots open at once. Hops 7 and 8
  // started 1 and 2 ms later and keep that offset, which is why 13 and 14 follow at 1001 and 1002
  // ms.
  t.At(1000, {9, 10, 11, 12});
  t.At(1001, {13});
  t.At(1002, {14});
  t.At(2000, {15, 16, 17, 18});
  t.At(2001, {19});
  t.At(2002, {20});
  t.At(3000, {21, 22, 23, 24});
  t.At(3001, {25});
  t.At(3002, {26});
  // The last four hops. Hops 25 and 26 end at 4001 and 4002 ms with no TTL left to start, so the
  // trace ends when these four time out at 5000 ms.
  t.At(4000, {27, 28, 29, 30});
  auto r = t.EndsAt(5000);
  EXPECT_FALSE(r.Reached);
  EXPECT_EQ(Ttls(Hops(r)), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(t.Path().SentSoFar().size(), 90u);
  EXPECT_EQ(t.Path().MostHopsOut(), 6u);
}

TEST(TracerouteWindowTest, RecordsInTtlOrderWhateverOrderHopsSettleIn) {
  auto unreachable = [](double ms) {
    return ZcTest::Status(Platform::EchoStatus::Unreachable, make_address("10.0.2.1"), ms);
  };
  struct Step {
    long long AtMs;
    std::vector<int> Starts;
  };
  struct Case {
    const char* Name;
    ClockedPath::Answer Answer;
    std::vector<Step> Steps;
    long long EndMs;
    bool Reached;
    std::vector<std::optional<std::string>> Kept;
  };
  // In both cases a higher TTL gives a final answer first, which stops new hops from starting. The
  // trace still waits for the lower hops, since one of them may end the path sooner. In the first
  // case hops 4 to 6 reach the target at 4 ms, yet hop 3 reaches it at 50 ms and the list ends
  // there.
  std::vector<Case> cases{
      {"the target answers hop 3 after 50 ms and the later hops at once: the first reaching hop counts",
       [](int ttl, int) { return ttl <= 2 ? Router(ttl, ttl) : Target(ttl == 3 ? 50 : 4); },
       {{0, {1, 2, 3, 4, 5, 6}}, {1, {7}}, {2, {8}}, {4, {}}},
       50,
       true,
       {"10.0.1.1", "10.0.2.1", "10.0.10.1"}},
      {"hop 2 reports the target unreachable after 30 ms, the later hops at once: the trace ends at hop 2",
       [unreachable](int ttl, int) { return ttl == 1 ? Router(1, 1) : unreachable(ttl == 2 ? 30 : 3); },
       {{0, {1, 2, 3, 4, 5, 6}}, {1, {7}}, {3, {}}},
       30,
       false,
       {"10.0.1.1", "10.0.2.1"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TraceTimeline t(c.Answer);
    for (auto& step : c.Steps) t.At(step.AtMs, step.Starts);
    auto r = t.EndsAt(c.EndMs);
    EXPECT_EQ(r.Reached, c.Reached);
    // Compares addresses in list order, so a hop recorded in the order it settled, or kept past
    // the end of the path, would fail here.
    EXPECT_EQ(Addresses(Hops(r)), c.Kept);
  }
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
