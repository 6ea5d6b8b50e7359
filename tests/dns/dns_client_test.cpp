// The DNS client against scripted servers on loopback.
#include "dns/dns_client.h"
#include "platform/random_source.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <stdexcept>

#include <boost/asio/ip/address.hpp>

#include "scripted_dns_peer.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/cancel.h"

namespace {

using namespace Halvorn::Client;
using namespace Halvorn::Client::DnsProtocol;
using namespace DnsTestSupport;
using namespace std::chrono_literals;

const auto Loopback = boost::asio::ip::make_address("127.0.0.1");

// Blocks until the query is finished. The limit applies to each attempt, so a silent server can
// take twice that long. The name asked for is fixed, so a scripted record counts as an answer only
// if it belongs to host.zone.test or to an alias reached from it.
DnsQueryResult Query(std::uint16_t port, DnsType type = DnsType::A, std::chrono::milliseconds limit = 2000ms,
                     Util::CancelToken cancel = {},
                     std::shared_ptr<Platform::RandomSource> ids = Platform::MakeSystemRandom()) {
  return Util::RunSync(DnsClient::QueryAsync(std::move(ids), Loopback, port, "host.zone.test", type, limit, cancel));
}

// Gives an empty list when there is no response, so comparing against expected data also fails
// cleanly for a query that ended in an error.
std::vector<std::string> Data(const DnsQueryResult& r) {
  std::vector<std::string> out;
  if (r.Response)
    for (const auto& a : r.Response->Answers) out.push_back(a.Data);
  return out;
}

TEST(DnsClient, PlainAnswer) {
  ScriptedPeer peer;
  // The script has to run alongside the test, since Query below blocks until the peer has replied.
  peer.Run([](ScriptedPeer& p) {
    auto q = p.Receive();
    if (q)
      p.Send(Reply(q->Data).Cname("host.zone.test", "edge.zone.test").A("edge.zone.test", "192.0.2.10").Wire(),
             q->From);
  });
  const auto r = Query(peer.Port());
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Status(), "NOERROR");
  EXPECT_FALSE(r.Error);
  EXPECT_FALSE(r.UsedTcp);
  // Both records count: the alias belongs to the name asked for, and the address belongs to the
  // alias's target. Their order is kept.
  EXPECT_EQ(Data(r), (std::vector<std::string>{"edge.zone.test", "192.0.2.10"}));
  EXPECT_GE(r.Ms, 0.0);
}

// The id on the wire is what the caller's source gave, in the order it gave it.
TEST(DnsClient, QueryIdComesFromTheGivenSource) {
  struct Fixed final : Platform::RandomSource {
    // Bytes at even positions become AB and those at odd positions CD, so a swapped id would show
    // up as CD AB.
    void Fill(std::span<std::uint8_t> out) override {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? 0xAB : 0xCD;
    }
  };
  ScriptedPeer peer(false);
  std::optional<Bytes> seen;
  peer.Run([&seen](ScriptedPeer& p) {
    auto q = p.Receive();
    if (!q) return;
    seen = q->Data;
    p.Send(Reply(q->Data).Wire(), q->From);
  });
  EXPECT_TRUE(Query(peer.Port(), DnsType::A, 2000ms, {}, std::make_shared<Fixed>()).Ok());
  // The script writes to seen from its own run, so it must be finished before the test reads it.
  peer.Join();
  ASSERT_TRUE(seen && seen->size() >= 2);
  EXPECT_EQ((*seen)[0], 0xAB);
  EXPECT_EQ((*seen)[1], 0xCD);
  EXPECT_THROW(Query(peer.Port(), DnsType::A, 500ms, {}, nullptr), std::runtime_error);  // no source: nothing sent
  // Confirms that the call without a source sent no datagram.
  EXPECT_FALSE(peer.Receive(0));
}

TEST(DnsClient, QueryCarriesEdnsAndRandomIds) {
  ScriptedPeer peer(false);
  std::vector<Bytes> seen;
  peer.Run([&seen](ScriptedPeer& p) {
    for (int i = 0; i < 8; ++i) {
      auto q = p.Receive();
      if (!q) return;
      seen.push_back(q->Data);
      p.Send(Reply(q->Data).Wire(), q->From);
    }
  });
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Query(peer.Port()).Ok());
  peer.Join();
  ASSERT_EQ(seen.size(), 8u);
  std::set<unsigned> ids;
  for (const auto& q : seen) {
    // The id is the first two bytes of the message, high byte first.
    ids.insert(static_cast<unsigned>((q[0] << 8) | q[1]));
    // RD only, one question, one additional record: the OPT with 1232 bytes.
    EXPECT_EQ(q[2], 0x01);
    EXPECT_EQ(q[3], 0x00);
    // Low byte of the additional-record count in the 12-byte header.
    EXPECT_EQ(q[11], 1);
    // An OPT record without options is 11 bytes long: a root name of 1, type 2, class 2, TTL 4 and
    // length 2. It therefore starts 11 bytes before the end, and its class field, at offset 3,
    // carries the UDP payload size.
    const std::size_t opt = q.size() - 11;
    EXPECT_EQ(q[opt], 0);
    EXPECT_EQ((q[opt + 3] << 8) | q[opt + 4], 1232);
  }
  // Random 16-bit ids may repeat by chance: among 8 there are 28 pairs, so about one run in 2,300
  // would have a match. One repeat is tolerated for that reason.
  EXPECT_GE(ids.size(), 7u) << "ids should not repeat";
}

TEST(DnsClient, SkipsWrongIdShortAndForeignDatagrams) {
  ScriptedPeer peer;
  peer.Run([](ScriptedPeer& p) {
    auto q = p.Receive();
    if (!q) return;
    const unsigned id = static_cast<unsigned>((q->Data[0] << 8) | q->Data[1]);
    // XOR with a non-zero value always changes the id, whatever the client drew.
    p.Send(Reply(q->Data).Id(id ^ 0x5555).A("host.zone.test", "203.0.113.1").Wire(), q->From);
    // One byte is too short even to hold an id, so the client must drop it without reading
    // further.
    p.Send(Bytes{q->Data[0]}, q->From);
    // Right id, from a neighbour's address: must never be taken.
    ScriptedPeer::SendFrom("127.0.0.2", Reply(q->Data).A("host.zone.test", "203.0.113.2").Wire(), q->From);
    // Gives the client time to look at the three unwanted datagrams first. Had it taken one, the
    // result would hold a 203.0.113 address or an error.
    std::this_thread::sleep_for(50ms);
    p.Send(Reply(q->Data).A("host.zone.test", "192.0.2.20").Wire(), q->From);
  });
  const auto r = Query(peer.Port());
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(Data(r), (std::vector<std::string>{"192.0.2.20"}));
}

TEST(DnsClient, AReplyToAnotherQuestionIsSkipped) {
  // Right id, wrong question: taken once as "other.site.test NOERROR [10.0.0.0]". The client
  // waits on for its own answer, and without one the attempt ends by its limit.
  struct Case {
    const char* what;
    std::function<Reply(const Bytes& query)> hostile;
  };
  // Each reply keeps the right id and offers the same address for the right owner, so the question
  // section is the only thing that can give it away.
  const Case cases[] = {
      {"another name", [](const Bytes& q) { return Reply(q).Question("evil.example").A("host.zone.test", "10.0.0.0"); }},
      {"no question", [](const Bytes& q) { return Reply(q).NoQuestion().A("host.zone.test", "10.0.0.0"); }},
      {"another type",
       [](const Bytes& q) { return Reply(q).Question("host.zone.test", 28).A("host.zone.test", "10.0.0.0"); }},
      {"another class",
       [](const Bytes& q) { return Reply(q).Question("host.zone.test", 1, 3).A("host.zone.test", "10.0.0.0"); }},
  };
  for (const auto& c : cases) {
    // Each case runs twice: once to show that the client goes on listening, and once to show that
    // the skipped reply does not count as an answer.
    for (const bool rightOneFollows : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (rightOneFollows ? ", then the answer" : ", alone"));
      ScriptedPeer peer(false);
      auto hostile = c.hostile;
      peer.Run([hostile, rightOneFollows](ScriptedPeer& p) {
        // Goes on answering until Receive comes back empty, so the second attempt gets the same
        // wrong reply as the first.
        while (auto q = p.Receive(800)) {
          p.Send(hostile(q->Data).Wire(), q->From);
          if (!rightOneFollows) continue;
          std::this_thread::sleep_for(50ms);
          p.Send(Reply(q->Data).A("host.zone.test", "192.0.2.40").Wire(), q->From);
          return;
        }
      });
      // The short limit applies where no right answer will come and both attempts have to run out,
      // about 400 ms in all.
      const auto r = Query(peer.Port(), DnsType::A, rightOneFollows ? 2000ms : 200ms);
      peer.Join();
      if (rightOneFollows) {
        EXPECT_TRUE(r.Ok());
        EXPECT_EQ(Data(r), (std::vector<std::string>{"192.0.2.40"}));
        // The right answer arrived within the first attempt: the skipped reply neither ended it
        // nor caused another datagram.
        EXPECT_EQ(peer.Datagrams(), 1);
      } else {
        EXPECT_FALSE(r.Response);
        EXPECT_EQ(r.Error, "timeout");
        EXPECT_EQ(peer.Datagrams(), 2);
      }
    }
  }
}

TEST(DnsClient, RecordsOfAnotherOwnerOrClassAreNoAnswer) {
  ScriptedPeer peer(false);
  peer.Run([](ScriptedPeer& p) {
    // Only the last record fits. The others have a foreign owner, a different class, or an alias
    // set on the parent zone instead of the name asked for.
    if (auto q = p.Receive())
      p.Send(Reply(q->Data)
                 .A("evil.example", "10.0.0.0")
                 .A("host.zone.test", "10.0.0.9", 3)
                 .Cname("zone.test", "evil.example")
                 .A("host.zone.test", "192.0.2.41")
                 .Wire(),
             q->From);
  });
  const auto r = Query(peer.Port());
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(Data(r), (std::vector<std::string>{"192.0.2.41"}));
}

TEST(DnsClient, SilentServerTimesOutAfterTwoDatagrams) {
  ScriptedPeer peer(false);
  peer.Run([](ScriptedPeer& p) {
    while (p.Receive(1500)) {
    }
  });
  const auto r = Query(peer.Port(), DnsType::A, 200ms);
  peer.Join();
  EXPECT_FALSE(r.Response);
  EXPECT_EQ(r.Error, "timeout");
  // With no response to name a code from, Status repeats the error text.
  EXPECT_EQ(r.Status(), "timeout");
  EXPECT_EQ(peer.Datagrams(), 2);
}

// Each attempt's limit passes on the clock handed in: a silent server's query ends only when
// virtual time has passed both attempts' limits.
TEST(DnsClient, AttemptLimitsRunOnTheGivenClock) {
  ScriptedPeer peer(false);
  peer.Run([](ScriptedPeer& p) {
    while (p.Receive(1500)) {
    }
  });
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  // The query blocks its thread, so it runs on another one while this thread moves the clock.
  auto done = std::async(std::launch::async, [&] {
    return Util::RunSync(DnsClient::QueryAsync(Platform::MakeSystemRandom(), Loopback, peer.Port(), "host.zone.test",
                                               DnsType::A, 2000ms, {}, clock));
  });
  for (int attempt = 0; attempt < 2; ++attempt) {
    // The attempt's limit is armed before its datagram goes out: advancing before the peer has
    // seen it could end the attempt before it sends anything.
    ASSERT_TRUE(ZcTest::Eventually([&] { return clock->PendingTimers() > 0 && peer.Datagrams() == attempt + 1; }))
        << "attempt " << attempt;
    // Still unfinished before the clock moves, however much real time the wait above took.
    EXPECT_EQ(done.wait_for(0ms), std::future_status::timeout);
    // The first advance ends attempt one and lets the second start; the second advance ends the
    // query.
    clock->Advance(2000ms);
  }
  const auto r = done.get();
  peer.Join();
  EXPECT_EQ(r.Error, "timeout");
  // Two limits of 2 s and no more: the query needed no further virtual time to finish.
  EXPECT_EQ(clock->Elapsed(), 4s);
  EXPECT_EQ(peer.Datagrams(), 2);
}

TEST(DnsClient, SecondDatagramCanSucceed) {
  ScriptedPeer peer(false);
  peer.Run([](ScriptedPeer& p) {
    // The first datagram is read and left unanswered, so only the retry gets a reply.
    p.Receive();
    auto q = p.Receive();
    if (q) p.Send(Reply(q->Data).A("host.zone.test", "192.0.2.30").Wire(), q->From);
  });
  const auto r = Query(peer.Port(), DnsType::A, 300ms);
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(Data(r), (std::vector<std::string>{"192.0.2.30"}));
}

TEST(DnsClient, ResponseCodesAndMalformedReplies) {
  {
    ScriptedPeer peer(false);
    peer.Run([](ScriptedPeer& p) {
      auto q = p.Receive();
      // Code 3 is NXDOMAIN.
      if (q) p.Send(Reply(q->Data, 3).Wire(), q->From);
    });
    const auto r = Query(peer.Port());
    ASSERT_TRUE(r.Response);
    EXPECT_FALSE(r.Ok());
    EXPECT_EQ(r.Status(), "NXDOMAIN");
    // A server's refusal to resolve is still a response, so Error stays empty and the code shows
    // up in Status only.
    EXPECT_FALSE(r.Error);
  }
  {
    // QR clear: "malformed", and no second datagram.
    ScriptedPeer peer(false);
    peer.Run([](ScriptedPeer& p) {
      auto q = p.Receive();
      if (q) p.Send(Reply(q->Data).NotAResponse().Wire(), q->From);
      // Listens on after replying; without it a second datagram could go uncounted and the check
      // for exactly one would prove little.
      p.Receive(800);
    });
    const auto r = Query(peer.Port(), DnsType::A, 500ms);
    peer.Join();
    // A matching reply that is not marked as a response ends the query at once, unlike a reply
    // with another id or question, which is skipped.
    EXPECT_EQ(r.Error, "malformed");
    EXPECT_EQ(peer.Datagrams(), 1);
  }
}

TEST(DnsClient, PortUnreachableIsRefused) {
  std::uint16_t port;
  {
    // Opening a peer and closing it again yields a port number that nobody listens on by the time
    // the query is sent.
    ScriptedPeer closed(false);
    port = closed.Port();
  }
  const auto r = Query(port);
  EXPECT_EQ(r.Error, "refused");
  EXPECT_EQ(r.Status(), "refused");
}

TEST(DnsClient, TruncatedThenTcp) {
  ScriptedPeer peer;
  // 2000 characters exceed the 1232 bytes offered for UDP. They also exceed the 255 bytes of a
  // single TXT string, so the text travels in several strings and must come back joined.
  const std::string text(2000, 't');
  peer.Run([&text](ScriptedPeer& p) {
    auto q = p.Receive();
    if (!q) return;
    p.Send(Reply(q->Data).Truncated().Wire(), q->From);
    const int fd = p.Accept();
    if (fd < 0) return;
    // Over TCP each message follows a two-byte length, which ReadFramed and Framed take care of.
    if (auto msg = ScriptedPeer::ReadFramed(fd))
      ScriptedPeer::WriteAll(
          fd, ScriptedPeer::Framed(Reply(*msg).Txt("evil.example", "forged").Txt("host.zone.test", text).Wire()));
    ::close(fd);
  });
  const auto r = Query(peer.Port(), DnsType::TXT);
  EXPECT_TRUE(r.Ok());
  EXPECT_TRUE(r.UsedTcp);
  EXPECT_TRUE(r.TruncatedOverUdp);
  ASSERT_TRUE(r.Response);
  // The response kept is the one from TCP; that the UDP reply was cut is remembered separately in
  // TruncatedOverUdp.
  EXPECT_FALSE(r.Response->Truncated);
  // The record with the foreign owner is dropped here too, so the owner check covers both
  // transports.
  EXPECT_EQ(Data(r), (std::vector<std::string>{text}));
}

TEST(DnsClient, TcpFailures) {
  struct Case {
    const char* name;
    std::function<void(int fd, const Bytes& query)> tcp;  // null: no listener
    const char* error;
  };
  const Case cases[] = {
      {"refused", nullptr, "tcp-refused"},
      {"closed after the prefix",
       [](int fd, const Bytes&) {
         // The prefix promises 40 bytes, but the connection closes before any of them arrive.
         ScriptedPeer::WriteAll(fd, Bytes{0, 40});
       },
       "tcp-error"},
      {"closed at once", [](int, const Bytes&) {}, "tcp-error"},
      {"other id",
       [](int fd, const Bytes& q) {
         // Flipping the lowest bit gives a different id. A stream has no other sender to wait for,
         // so a mismatch that is skipped over UDP is an error here.
         ScriptedPeer::WriteAll(fd, ScriptedPeer::Framed(Reply(q).Id(((q[0] << 8) | q[1]) ^ 1).Wire()));
       },
       "tcp-error"},
      {"another question",
       [](int fd, const Bytes& q) {
         // Type 16 is TXT, the type asked for, so only the name differs.
         ScriptedPeer::WriteAll(fd, ScriptedPeer::Framed(Reply(q).Question("evil.example", 16).Wire()));
       },
       "tcp-error"},
      {"no question",
       [](int fd, const Bytes& q) {
         ScriptedPeer::WriteAll(fd, ScriptedPeer::Framed(Reply(q).NoQuestion().Txt("host.zone.test", "x").Wire()));
       },
       "tcp-error"},
      {"garbage",
       [](int fd, const Bytes&) {
         // The length is correct, but 3 bytes cannot hold the 12-byte header.
         ScriptedPeer::WriteAll(fd, Bytes{0, 3, 1, 2, 3});
       },
       "tcp-error"},
      {"silent", [](int, const Bytes&) { std::this_thread::sleep_for(700ms); }, "tcp-timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPeer peer;
    // Must happen before the query, so that the connection after the truncated reply is refused.
    if (!c.tcp) peer.CloseTcpListener();
    auto tcp = c.tcp;
    peer.Run([tcp](ScriptedPeer& p) {
      auto q = p.Receive();
      if (!q) return;
      p.Send(Reply(q->Data).Truncated().Wire(), q->From);
      if (!tcp) return;
      const int fd = p.Accept();
      if (fd < 0) return;
      if (auto msg = ScriptedPeer::ReadFramed(fd)) tcp(fd, *msg);
      ::close(fd);
    });
    const auto r = Query(peer.Port(), DnsType::TXT, 400ms);
    EXPECT_FALSE(r.Response);
    EXPECT_EQ(r.Error, c.error);
    EXPECT_EQ(r.Status(), c.error);
    // Set as soon as TCP is tried, even when the connection is refused.
    EXPECT_TRUE(r.UsedTcp);
    EXPECT_TRUE(r.TruncatedOverUdp);
  }
}

TEST(DnsClient, CallerCancellationIsNoResult) {
  ScriptedPeer peer(false);
  peer.Run([](ScriptedPeer& p) { p.Receive(1500); });
  Util::CancelSource source;
  // Fires well inside the 2000 ms limit, so a timeout cannot be what ends the query.
  source.CancelAfter(100ms);
  // Cancelling raises an exception instead of filling in Error, so callers can tell it from a
  // server that did not answer.
  EXPECT_THROW(Query(peer.Port(), DnsType::A, 2000ms, source.Token()), Util::OperationCancelled);
}

TEST(DnsClient, OverlongLabelIsRaisedBeforeSending) {
  ScriptedPeer peer(false);
  // A label may have at most 63 bytes, and this one has 64. Creating the query must not throw; the
  // exception comes when it is run below.
  auto query = DnsClient::QueryAsync(Platform::MakeSystemRandom(), Loopback, peer.Port(),
                                     std::string(64, 'x') + ".test", DnsType::A, 500ms, {});
  EXPECT_THROW(Util::RunSync(std::move(query)), std::invalid_argument);
  // The name is checked before anything goes out, so the peer hears nothing.
  EXPECT_FALSE(peer.Receive(100));
}

TEST(DnsClient, TextFormAndNames) {
  DnsQueryResult r;
  r.Error = "timeout";
  r.Ms = 4000.5;
  // A missing response prints as an empty field, and the computed Ok and Status follow the stored
  // fields.
  EXPECT_EQ(r.ToString(),
            "DnsQueryResult { Response = , Error = timeout, Ms = 4000.5, UsedTcp = False, TruncatedOverUdp = False, "
            "Ok = False, Status = timeout }");
  // With neither a response nor an error text, Status falls back to "error".
  EXPECT_EQ(DnsQueryResult{}.Status(), "error");
  EXPECT_EQ(DnsClient::SocketErrorCode(10061), "refused");
  EXPECT_EQ(DnsClient::SocketErrorCode(10053), "connectionaborted");
  // A code without a name of its own is given as its decimal digits.
  EXPECT_EQ(DnsClient::SocketErrorCode(12345), "12345");
}

}  // namespace
