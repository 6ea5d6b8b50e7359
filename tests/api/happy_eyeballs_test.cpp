/*
 * Checks the race between connection attempts, together with the address ordering, literal parsing
 * and stream connecting around it. Most race tests use scripted attempts: a Script says how an
 * attempt ends, FakeAttempt plays it and notes its start in a shared Log, and a FakeConnection
 * destroyed while still owned adds its name to the releases there. A test lets go of the winner's
 * log before the winner goes out of scope, so that the releases left are those of losers. One test
 * drives the stagger and the limit by a virtual clock, and the loopback tests at the end use real
 * sockets.
 */
#include "api/happy_eyeballs.h"

#include <sys/socket.h>

#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_error.h"
#include "api_test_util.h"
#include "collectors/fake_platform.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"

namespace Halvorn::Client::Api {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using Clock = std::chrono::steady_clock;

// ---- the race with scripted attempts ---------------------------------------------------------

enum class Outcome { Connect, Refuse, Hang, ConnectIgnoringCancel };

// One candidate of a race and how its attempt goes. Delay is the time until it connects or refuses
// and has no meaning for Hang; with the defaults it connects at once.
struct Script {
  std::string Name;
  std::chrono::milliseconds Delay{0};
  Outcome Result = Outcome::Connect;
};

// Shared by the attempts, their connections and the test. It is held by shared_ptr because an
// attempt that ignores its cancellation can outlast the race that started it.
struct Log {
  std::mutex Mutex;  // the attempts write on the loop while the test's thread reads
  std::vector<std::pair<std::string, Clock::time_point>> Started;
  std::vector<std::string> Released;
  Clock::time_point Start = Clock::now();

  // Copies the names under the lock, so the caller can compare the result while attempts go on
  // writing.
  std::vector<std::string> StartOrder() {
    std::lock_guard lock(Mutex);
    std::vector<std::string> out;
    for (auto& s : Started) out.push_back(s.first);
    return out;
  }
  // Time from the making of the log to the start of the first attempt with this name, cut to whole
  // milliseconds. A name that was never started gives -1 ms, which no real start can give.
  std::chrono::milliseconds StartedAt(const std::string& name) {
    std::lock_guard lock(Mutex);
    for (auto& s : Started)
      if (s.first == name) return std::chrono::duration_cast<std::chrono::milliseconds>(s.second - Start);
    return -1ms;
  }
};

// A connection of the fake: records its release when destroyed while still owning it.
struct FakeConnection {
  std::string Name;
  // Null once the connection was moved from or its taker has reset it; the destructor then records
  // nothing.
  std::shared_ptr<Log> L;
  FakeConnection(std::string n, std::shared_ptr<Log> l) : Name(std::move(n)), L(std::move(l)) {}
  // Moving empties the source's L, so however often a connection is passed along, only its last
  // holder can record the release, and only once.
  FakeConnection(FakeConnection&& o) noexcept : Name(std::move(o.Name)), L(std::move(o.L)) {}
  // A memberwise assignment would overwrite the connection held here without recording its
  // release.
  FakeConnection& operator=(FakeConnection&&) = delete;
  ~FakeConnection() {
    if (L) {
      std::lock_guard lock(L->Mutex);
      L->Released.push_back(Name);
    }
  }
};

// Plays one Script. The start is logged before the first suspension, so the log's order is the
// order in which the race set its attempts going. The parameters are taken by value because the
// coroutine's frame must own them across its waits.
asio::awaitable<FakeConnection> FakeAttempt(Script s, std::shared_ptr<Log> log, Util::CancelToken cancel) {
  {
    // The block ends the lock before the first co_await. Held across a suspension, it would stall
    // the other attempts and the test's reads.
    std::lock_guard lock(log->Mutex);
    log->Started.emplace_back(s.Name, Clock::now());
  }
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex);
  if (s.Result == Outcome::Hang)
    timer.expires_at(asio::steady_timer::time_point::max());
  else
    timer.expires_after(s.Delay);
  // Waits without looking at the token, so it still connects when the race is long decided. This
  // is how a test gets a late loser that the race has to close.
  if (s.Result == Outcome::ConnectIgnoringCancel) {
    co_await timer.async_wait(asio::use_awaitable);
    co_return FakeConnection(s.Name, log);
  }
  auto [ec] = co_await Util::AwaitOp(cancel, [&](auto done) { return timer.async_wait(done); });
  // The token is asked as well as the error: the timer may run out just as the cancellation
  // arrives and then reports no error. Such an attempt counts as cancelled, not as connected or
  // refused.
  if (ec || cancel.IsCancellationRequested()) throw Util::OperationCancelled();
  // The candidate's name is put in front of the error's text, which lets a case tell by its
  // Message whose refusal came out of the race.
  if (s.Result == Outcome::Refuse)
    throw boost::system::system_error(make_error_code(asio::error::connection_refused), s.Name);
  co_return FakeConnection(s.Name, log);
}

// An empty Winner selects the checks of Failure and Message, any other value the check of the
// winner's name; Started and Released are compared either way. An empty Message fits any text.
struct RaceCase {
  std::string Title;
  std::vector<Script> Attempts;
  std::chrono::milliseconds Stagger;
  std::chrono::milliseconds Limit;
  std::string Winner;                 // empty: the race fails
  std::string Failure;                // the short code of the failure
  std::vector<std::string> Started;   // the attempts started, in order
  std::vector<std::string> Released;  // late winners closed after the race
  std::string Message = "";           // the failure's text begins with this
};

// Test lists show the case's outcome (its title is already the test's name), not the object's bytes.
void PrintTo(const RaceCase& c, std::ostream* os) {
  *os << c.Attempts.size() << " attempts, ";
  if (c.Winner.empty())
    *os << "fails with " << c.Failure;
  else
    *os << c.Winner << " wins";
}

class RaceTable : public ::testing::TestWithParam<RaceCase> {};

TEST_P(RaceTable, FollowsTheScript) {
  const RaceCase& c = GetParam();
  auto log = std::make_shared<Log>();
  // The lambda is no coroutine itself: it passes everything by value into FakeAttempt's frame, so
  // a running attempt needs neither the lambda nor this function object.
  std::function<asio::awaitable<FakeConnection>(Script, Util::CancelToken)> connect =
      [log](Script s, Util::CancelToken t) { return FakeAttempt(std::move(s), log, std::move(t)); };
  std::optional<std::string> winner;
  std::exception_ptr failure;
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    try {
      auto conn = co_await HappyEyeballs::ConnectAsync<FakeConnection, Script>(c.Attempts, connect, c.Stagger, c.Limit,
                                                                               Util::CancelToken());
      winner = conn.Name;
      // Without this the winner's destructor would list it in Released at the end of the block,
      // and each case with a winner would fail.
      conn.L.reset();  // the winner is the caller's; not a release
    } catch (...) {
      // Kept for later because the fatal assertions leave by a plain return, which a coroutine
      // does not allow. They are made after RunIo, on the test's own function.
      failure = std::current_exception();
    }
  });
  if (c.Winner.empty()) {
    // Has to be fatal: rethrowing a null exception_ptr below is undefined.
    ASSERT_TRUE(failure) << c.Title;
    EXPECT_EQ(ShortErrorCode(failure), c.Failure) << c.Title;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), ::testing::StartsWith(c.Message)) << c.Title;
    }
  } else {
    ASSERT_FALSE(failure) << c.Title << ": " << ShortErrorCode(failure);
    EXPECT_EQ(winner, c.Winner) << c.Title;
  }
  EXPECT_EQ(log->StartOrder(), c.Started) << c.Title;
  // Read without the lock, after RunIo. The case with a late loser counts on RunIo not returning
  // before that loser has connected and been closed.
  EXPECT_EQ(log->Released, c.Released) << c.Title;
}

// In "the first success wins", a6 starts at 0 ms and is due at 400, a4 starts at 50 and connects
// at 60. b6 would start at 100, so it is missing from Started; a6 is cancelled before it connects,
// so nothing is released. In the late-loser case a4 starts at 30 ms and wins at once, yet a6
// connects at 150 and must appear in Released. Where all refuse, the 5 s stagger is never waited
// out: each refusal starts the next attempt, and the text begins with "b6", the last one.
INSTANTIATE_TEST_SUITE_P(
    Scripts, RaceTable,
    ::testing::Values(
        RaceCase{"a single candidate connects", {{"a6", 0ms}}, 50ms, 5s, "a6", "", {"a6"}, {}},
        RaceCase{"a hanging first address loses to the next one",
                 {{"a6", 0ms, Outcome::Hang}, {"a4", 0ms}},
                 50ms,
                 5s,
                 "a4",
                 "",
                 {"a6", "a4"},
                 {}},
        RaceCase{"the first success wins even when slower ones were started first",
                 {{"a6", 400ms}, {"a4", 10ms}, {"b6", 0ms}},
                 50ms,
                 5s,
                 "a4",
                 "",
                 {"a6", "a4"},
                 {}},
        RaceCase{"all refusing gives the last refusal",
                 {{"a6", 0ms, Outcome::Refuse}, {"a4", 0ms, Outcome::Refuse}, {"b6", 0ms, Outcome::Refuse}},
                 5s,
                 20s,
                 "",
                 "refused",
                 {"a6", "a4", "b6"},
                 {},
                 "b6"},
        RaceCase{"a failure starts the next attempt without waiting for the stagger",
                 {{"a6", 20ms, Outcome::Refuse}, {"a4", 0ms}},
                 5s,
                 20s,
                 "a4",
                 "",
                 {"a6", "a4"},
                 {}},
        RaceCase{"nothing answering within the limit times out",
                 {{"a6", 0ms, Outcome::Hang}, {"a4", 0ms, Outcome::Hang}},
                 20ms,
                 200ms,
                 "",
                 "connect-timeout",
                 {"a6", "a4"},
                 {},
                 "Connect timed out"},
        RaceCase{"a loser that connects after the race is closed",
                 {{"a6", 150ms, Outcome::ConnectIgnoringCancel}, {"a4", 0ms}},
                 30ms,
                 5s,
                 "a4",
                 "",
                 {"a6", "a4"},
                 {"a6"}},
        RaceCase{"no candidate at all is host not found", {}, 50ms, 5s, "", "dns", {}, {}, "HostNotFound (11001)"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "a single candidate connects"
      // becomes "a_single_candidate_connects". Two titles that differ only in punctuation would
      // clash. The cast is needed because isalnum is undefined for negative char values.
      std::string n;
      for (char ch : info.param.Title) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST(RaceTiming, TheNextAttemptWaitsForTheStagger) {
  auto log = std::make_shared<Log>();
  std::function<asio::awaitable<FakeConnection>(Script, Util::CancelToken)> connect =
      [log](Script s, Util::CancelToken t) { return FakeAttempt(std::move(s), log, std::move(t)); };
  // a6 hangs and so never fails; only the stagger can start a4. The bound below is 10 ms under the
  // 150 ms stagger, which also covers the rounding of both start times to whole milliseconds. Had
  // a4 not started, its -1 ms would fail the check.
  const std::vector<Script> attempts{Script{"a6", 0ms, Outcome::Hang}, Script{"a4", 0ms}};
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    auto conn =
        co_await HappyEyeballs::ConnectAsync<FakeConnection, Script>(attempts, connect, 150ms, 5s, Util::CancelToken());
    conn.L.reset();
  });
  // Only a lower bound: a loaded machine may start it later, never earlier.
  EXPECT_GE(log->StartedAt("a4") - log->StartedAt("a6"), 140ms);
}

// The race on `clock`, as the name of its winner (parameters by value: the frame owns them).
asio::awaitable<std::string> WinnerOnClock(std::vector<Script> attempts,
                                           std::function<asio::awaitable<FakeConnection>(Script, Util::CancelToken)> connect,
                                           std::shared_ptr<Util::Clock> clock) {
  // The 250 ms stagger and the 8 s limit are the figures that the test below advances its clock
  // around; change them together.
  auto conn = co_await HappyEyeballs::ConnectAsync<FakeConnection, Script>(std::move(attempts), std::move(connect), 250ms,
                                                                           8s, Util::CancelToken(), std::move(clock));
  conn.L.reset();
  co_return conn.Name;
}

TEST(RaceTiming, TheStaggerAndTheLimitRunOnTheGivenClock) {
  auto log = std::make_shared<Log>();
  std::function<asio::awaitable<FakeConnection>(Script, Util::CancelToken)> connect =
      [log](Script s, Util::CancelToken t) { return FakeAttempt(std::move(s), log, std::move(t)); };
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  const std::vector<Script> attempts{Script{"a6", 0ms, Outcome::Hang}, Script{"a4", 0ms, Outcome::Hang}};
  // Spawned, not awaited, so that this thread stays free to move the clock while the race waits on
  // it. The lambda holds copies of all it passes on.
  auto race = Util::Spawn([connect, attempts, clock] { return WinnerOnClock(attempts, connect, clock); });
  ASSERT_TRUE(ZcTest::Eventually([&] { return log->StartOrder().size() == 1; }));
  // Real time past the stagger moves nothing: the second attempt waits for the run's clock.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(log->StartOrder().size(), 1u);
  clock->Advance(250ms);
  // The second start is awaited before the clock moves on, so the step up to the limit cannot run
  // together with the one for the stagger.
  ASSERT_TRUE(ZcTest::Eventually([&] { return log->StartOrder().size() == 2; }));
  // 250 + 7749 = 7999 ms, one short of the limit. The limit counts from the start of the race:
  // counted from the second attempt it would still have 251 ms to go after this step, and the last
  // 1 ms would not end it.
  clock->Advance(7749ms);
  // A short real pause, so that a race ending too early has time to show it before Done is asked.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(race.Done()) << "ended before its 8 s";
  clock->Advance(1ms);
  EXPECT_THROW(Util::RunSync(race.Await({})), ConnectTimeoutError);
}

// The only candidate hangs, so the race can end by the caller's token at 50 ms or by its own limit
// at 5 s. The exception's type tells them apart: a limit reached would give ConnectTimeoutError.
TEST(RaceCancel, TheCallersCancellationPassesOn) {
  auto log = std::make_shared<Log>();
  std::function<asio::awaitable<FakeConnection>(Script, Util::CancelToken)> connect =
      [log](Script s, Util::CancelToken t) { return FakeAttempt(std::move(s), log, std::move(t)); };
  Util::CancelSource caller;
  caller.CancelAfter(50ms);
  const std::vector<Script> attempts{Script{"a6", 0ms, Outcome::Hang}};
  EXPECT_THROW(TestUtil::RunIo([&]() -> asio::awaitable<void> {
                 co_await HappyEyeballs::ConnectAsync<FakeConnection, Script>(attempts, connect, 20ms, 5s,
                                                                              caller.Token());
               }),
               Util::OperationCancelled);
}

// ---- ordering ------------------------------------------------------------------------------

TEST(Interleave, AlternatesFamiliesKeepingTheirOrder) {
  const auto a6 = make_address("2001:db8::a"), b6 = make_address("2001:db8::b"), c6 = make_address("2001:db8::c");
  const auto a4 = make_address("192.0.2.1"), b4 = make_address("192.0.2.2");
  using V = std::vector<boost::asio::ip::address>;
  // The flag says whether IPv6 goes first. The families take turns until one runs out, then the
  // rest of the other follows: a6, a4, then b6 and c6. Within a family the given order stays.
  EXPECT_EQ(HappyEyeballs::Interleave({a6, b6, c6, a4}, true), (V{a6, a4, b6, c6}));
  EXPECT_EQ(HappyEyeballs::Interleave({a6, b6, a4, b4}, false), (V{a4, a6, b4, b6}));
  // Preferring a family that has no address changes nothing; the other one is returned as it came.
  EXPECT_EQ(HappyEyeballs::Interleave({a4, b4}, true), (V{a4, b4}));
  EXPECT_EQ(HappyEyeballs::Interleave({}, true), V{});
}

TEST(ParseLiteral, TakesBracketedAndBareLiterals) {
  EXPECT_EQ(HappyEyeballs::ParseLiteral("[::1]"), make_address("::1"));
  EXPECT_EQ(HappyEyeballs::ParseLiteral("127.0.0.1"), make_address("127.0.0.1"));
  EXPECT_EQ(HappyEyeballs::ParseLiteral("::ffff:192.0.2.1"), make_address("::ffff:192.0.2.1"));
  // What is no literal gives an empty result, not an exception; that goes for a host name as well
  // as for brackets with nothing between them.
  EXPECT_FALSE(HappyEyeballs::ParseLiteral("zelvra.test"));
  EXPECT_FALSE(HappyEyeballs::ParseLiteral("[]"));
}

// ---- loopback ------------------------------------------------------------------------------

TEST(Loopback, IpLiteralsConnectWithoutLookup) {
  // Port 0 lets the system choose a free port, which Port() then tells.
  TestUtil::Listener v4(AF_INET, "127.0.0.1", 0, 16);
  FamilyPolicy onlyV6(false, true);  // a literal of a forbidden family is still tried
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    auto s =
        co_await HappyEyeballs::ConnectStreamAsync(std::string("127.0.0.1"), v4.Port(), onlyV6, Util::CancelToken());
    EXPECT_EQ(s.remote_endpoint().address(), make_address("127.0.0.1"));
    // Reads the option back from the socket: the stream must come with Nagle's delay already
    // switched off.
    asio::ip::tcp::no_delay nd;
    s.get_option(nd);
    EXPECT_TRUE(nd.value());
  });
  ASSERT_TRUE(TestUtil::HasIpv6Loopback()) << "no ::1 here: the loopback has no IPv6";
  TestUtil::Listener v6(AF_INET6, "::1", 0, 16);
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    auto s = co_await HappyEyeballs::ConnectStreamAsync(std::string("[::1]"), v6.Port(), onlyV6, Util::CancelToken());
    EXPECT_EQ(s.remote_endpoint().address(), make_address("::1"));
  });
}

// A name is asked of the given resolver in both families; what it does not know is host-not-found.
TEST(Loopback, NamesGoToTheGivenResolver) {
  TestUtil::Listener v4(AF_INET, "127.0.0.1", 0, 16);
  auto resolver = std::make_shared<ZcFake::Resolver>();
  // The name has an IPv4 address only, so the connection must come about although the IPv6 lookup
  // finds nothing.
  resolver->Names = {{"only.in.the.fake", {"127.0.0.1"}}};
  FamilyPolicy both;
  std::exception_ptr failure;
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    auto s = co_await HappyEyeballs::ConnectStreamAsync(std::string("only.in.the.fake"), v4.Port(), both,
                                                        Util::CancelToken(), resolver);
    EXPECT_EQ(s.remote_endpoint().address(), make_address("127.0.0.1"));
    // Only the second connect stands inside the try. A failure of the first one is not caught here
    // and so cannot pass for the expected "dns".
    try {
      co_await HappyEyeballs::ConnectStreamAsync(std::string("unknown.to.the.fake"), v4.Port(), both,
                                                 Util::CancelToken(), resolver);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  // Compared in any order because the two families' lookups have no fixed sequence. The list must
  // match exactly, so a second lookup of a name in the same family would fail it.
  EXPECT_THAT(resolver->Lookups(), ::testing::UnorderedElementsAre("only.in.the.fake/6", "only.in.the.fake/4",
                                                                   "unknown.to.the.fake/6", "unknown.to.the.fake/4"));
  ASSERT_TRUE(failure);
  EXPECT_EQ(ShortErrorCode(failure), "dns");
}

// A literal is a single candidate, so its refusal is the last one and becomes the failure of the
// whole race.
TEST(Loopback, ARefusedPortGivesRefused) {
  const std::uint16_t port = TestUtil::UnusedPort();
  std::exception_ptr failure;
  FamilyPolicy both;
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    try {
      co_await HappyEyeballs::ConnectStreamAsync(std::string("127.0.0.1"), port, both, Util::CancelToken());
    } catch (...) {
      failure = std::current_exception();
    }
  });
  ASSERT_TRUE(failure);
  EXPECT_EQ(ShortErrorCode(failure), "refused");
}

TEST(Loopback, Ipv4WinsWhenIpv6ConnectsHang) {
  ASSERT_TRUE(TestUtil::HasIpv6Loopback()) << "no ::1 here: the loopback has no IPv6";
  // An IPv6 listener that never accepts, its backlog filled: further SYNs are dropped and a
  // connect to it hangs. The IPv4 listener on the same port answers.
  auto pair = TestUtil::ListenerPair();
  TestUtil::Listener& v6 = *pair.first;
  TestUtil::Listener& v4 = *pair.second;
  // The result stays in scope to the end of the test, so that what keeps the backlog full lasts
  // through the race.
  auto fillers = TestUtil::FillBacklog(v6, AF_INET6, "::1", 4);
  std::function<asio::awaitable<asio::ip::tcp::socket>(boost::asio::ip::address, Util::CancelToken)> attempt =
      [port = v4.Port()](boost::asio::ip::address a, Util::CancelToken t) {
        return HappyEyeballs::ConnectOneAsync(a, port, std::move(t));
      };
  const auto candidates = HappyEyeballs::Interleave({make_address("::1"), make_address("127.0.0.1")}, true);
  const auto start = Clock::now();
  TestUtil::RunIo([&]() -> asio::awaitable<void> {
    auto s = co_await HappyEyeballs::ConnectAsync<asio::ip::tcp::socket, boost::asio::ip::address>(
        candidates, attempt, HappyEyeballs::Stagger, HappyEyeballs::Limit, Util::CancelToken());
    EXPECT_EQ(s.remote_endpoint().address(), make_address("127.0.0.1"));
  });
  // A loopback connect takes next to no time, so an IPv4 attempt started along with the IPv6 one
  // would finish far below this bound.
  EXPECT_GE(Clock::now() - start, 240ms);  // the IPv4 attempt started only after the stagger
}

}  // namespace
}  // namespace Halvorn::Client::Api
