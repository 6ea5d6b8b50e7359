// The client's outcome rules against a scripted local HTTP server (plain HTTP on loopback; the
// TLS path runs against the fake check server in the end-to-end tests).
#include "api/check_api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/happy_eyeballs.h"
#include "api/http_client.h"
#include "contract/json.h"
#include "fake_http_server.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/cancel.h"

#include <atomic>
#include <thread>

namespace Halvorn::Client::Api {
namespace {

using namespace std::chrono_literals;
using TestUtil::Answer;
using TestUtil::FakeHttpServer;
using TestUtil::RecordedRequest;
using TestUtil::Reply;
using ::testing::HasSubstr;

// Holds a comment with nested, balanced parentheses, and the start test expects it to arrive
// unchanged. A constructor test further down shows that an unclosed one is refused with
// std::invalid_argument.
constexpr const char* Agent = "ZelvraCheck/1.0.0 (Debian GNU/Linux 12 (bookworm) x86_64)";

// UnusedPort binds a port chosen by the system and closes it again, so a connect fails at once
// instead of running into a time limit. Each call may give another port: keep the string in a
// variable when a test has to compare with it later.
std::string Refused() { return "http://127.0.0.1:" + std::to_string(TestUtil::UnusedPort()); }

// Blocks the test's thread until the coroutine has ended. What the coroutine throws comes out of
// this call, which the EXPECT_THROW and try/catch tests below rely on.
template <class T>
T Await(asio::awaitable<T> work) {
  // On the shared worker pool, as in the program: pooled connections outlive one call.
  return Util::RunSync(std::move(work));
}

// A server URL as the options read it.
Util::Url U(const std::string& text) { return Util::ParseOptionUrl(text).value(); }

ServerSet Servers(const std::string& main, const std::string& v4 = "", const std::string& v6 = "") {
  ServerSet s;
  s.Server = U(main);
  s.Server4 = U(v4.empty() ? Refused() : v4);
  s.Server6 = U(v6.empty() ? Refused() : v6);
  return s;
}

const char* SessionJson =
    R"({"token":"tok1","address":"127.0.0.1","ip_version":4,"probe_port":8446,"probe_sizes":[1200,1400]})";

// The server URL carries a path and a query on purpose: the request must go to /v1/start, and Via
// must be the bare server URL, so only scheme, host and port of the given URL count.
TEST(CheckApiStart, ReadsTheSessionAndSendsOurHeaders) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, SessionJson); });
  auto servers = Servers(server.Url() + "/ignored/path?x=1");
  servers.Origin = "https://portal.example";
  CheckApi api(servers, Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.StartAsync(servers.Server, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Value->Token, "tok1");
  EXPECT_EQ(r.Value->Sizes(), (std::vector<std::int32_t>{1200, 1400}));
  EXPECT_EQ(r.Status, 200);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.Via, server.Url());
  ASSERT_EQ(server.Requests().size(), 1u);
  const auto req = server.Requests()[0];
  EXPECT_EQ(req.Method, "POST");
  EXPECT_EQ(req.Target, "/v1/start");
  EXPECT_EQ(req.Header("User-Agent"), Agent);
  EXPECT_EQ(req.Header("Origin"), "https://portal.example");
  // A POST without a body still has to announce its length, as zero.
  EXPECT_EQ(req.Header("Content-Length"), "0");
  // The port belongs in the Host header here because it is not the default one of http.
  EXPECT_EQ(req.Header("Host"), "127.0.0.1:" + std::to_string(server.Port()));
  EXPECT_FALSE(req.Header("Accept-Encoding"));  // nothing compressed asked for
}

TEST(CheckApiStart, AnUnsafeTokenIsAFailedSessionStart) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, R"({"token":"../../x","ip_version":4})"); });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.StartAsync(U(server.Url()), Util::CancelToken()));
  EXPECT_TRUE(r.Reached());
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Error, "bad-token");
}

// One scripted reply and the outcome it must give. Ok and Error are separate expectations: a row
// may expect false together with no error text, as the one for the literal null does.
struct ReplyCase {
  const char* Title;
  int Status;
  const char* Body;
  bool Ok;
  std::optional<std::string> Error;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.Title; }

class AnswerForms : public ::testing::TestWithParam<ReplyCase> {};

// The IPv4 server would answer with a valid record. If the client wrongly fell back after an error
// status or an unreadable body, the call could succeed there, and Via and the request count would
// both show it.
TEST_P(AnswerForms, GiveTheirOutcome) {
  const auto& c = GetParam();
  FakeHttpServer main([&](const RecordedRequest&) { return Answer(c.Status, c.Body); });
  FakeHttpServer v4([](const RecordedRequest&) { return Answer(200, R"({"token":"other"})"); });
  CheckApi api(Servers(main.Url(), v4.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.DnsAsync("tok1", Util::CancelToken()));
  EXPECT_EQ(r.Ok(), c.Ok) << c.Title;
  EXPECT_TRUE(r.Reached()) << c.Title;
  EXPECT_EQ(r.Status, c.Status) << c.Title;
  EXPECT_EQ(r.Error, c.Error) << c.Title;
  EXPECT_EQ(r.Via, main.Url()) << c.Title;
  EXPECT_EQ(v4.Requests().size(), 0u) << c.Title << ": a reached server is never followed by the fallback";
}

// Outside 2xx the error is "http-" and the status, and the body's text follows only when it is a
// non-empty JSON string: 500 with "boom" gives "http-500: boom", while an empty text, the number 5
// or an HTML page leave just the status. A 2xx body that does not read as the expected record is
// "bad-json". The literal null does read, but yields no value, so that call is not Ok and has no
// error either.
INSTANTIATE_TEST_SUITE_P(
    Forms, AnswerForms,
    ::testing::Values(ReplyCase{"a record", 200, R"({"token":"tok1","zone":"z","queries":[]})", true, std::nullopt},
                      ReplyCase{"server error with text", 500, R"({"error":"boom"})", false, "http-500: boom"},
                      ReplyCase{"server error without text", 500, R"({})", false, "http-500"},
                      ReplyCase{"server error with empty text", 503, R"({"error":""})", false, "http-503"},
                      ReplyCase{"an error body that is no JSON", 404, "<html>not found</html>", false, "http-404"},
                      ReplyCase{"an error text of the wrong type", 400, R"({"error":5})", false, "http-400"},
                      ReplyCase{"an empty 2xx body", 200, "", false, "bad-json"},
                      ReplyCase{"a 2xx body that is no JSON", 200, "hello", false, "bad-json"},
                      ReplyCase{"a wrong value type", 200, R"({"zone":7})", false, "bad-json"},
                      ReplyCase{"the literal null", 200, "null", false, std::nullopt}));

// The fallback must repeat the same request, token included, and Via must name the server that
// answered, not the one tried first.
TEST(CheckApiFallback, GoesToTheSingleFamilyServerWhenTheMainOneIsUnreachable) {
  FakeHttpServer v4([](const RecordedRequest&) { return Answer(200, R"({"token":"tok1","zone":"z"})"); });
  CheckApi api(Servers(Refused(), v4.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.DnsAsync("tok1", Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Via, v4.Url());
  EXPECT_EQ(v4.Requests().at(0).Target, "/v1/dns/tok1");
}

TEST(CheckApiFallback, BothFailingGivesFirstThenSecond) {
  auto servers = Servers(Refused());
  CheckApi api(servers, Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.AnalyseAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
  EXPECT_FALSE(r.Reached());
  EXPECT_EQ(r.Error, "refused, then refused");
  EXPECT_EQ(r.Via, ViaOf(servers.Server4.ToString()));
}

// The environment's single-family servers may carry user information; no request can use
// such a URL, and its password is never shown as the server that was tried.
TEST(CheckApiFallback, AServerWithUserInformationIsNotUsedNorShownWithIt) {
  const std::string secret = "http://user:s3cret@127.0.0.1:" + std::to_string(TestUtil::UnusedPort()) + "/";
  CheckApi api(Servers(Refused(), secret), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.DnsAsync("tok1", Util::CancelToken()));
  EXPECT_FALSE(r.Reached());
  EXPECT_EQ(r.Error, "refused, then error");
  EXPECT_EQ(r.Via, U(secret).Origin());
  auto start = Await(api.StartAsync(U(secret), Util::CancelToken()));
  EXPECT_EQ(start.Error, "error");
  for (const std::string& via : {r.Via, start.Via}) EXPECT_EQ(via.find("s3cret"), std::string::npos) << via;
}

// Only IPv6 is allowed at first, so the alternate must be Server6. The test keeps its own pointer
// to the policy: clearing AllowIpv6 later must take effect in the CheckApi already built, which
// therefore has to read the policy at each call and not copy it.
TEST(CheckApiFallback, TheAlternateFollowsThePolicy) {
  FakeHttpServer v6([](const RecordedRequest&) { return Answer(200, R"({"reference":"R1"})"); });
  auto policy = std::make_shared<FamilyPolicy>(false, true);
  CheckApi api(Servers(Refused(), "", v6.Url()), Agent, policy);
  auto r = Await(api.ShareAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Value->Reference, "R1");
  EXPECT_EQ(r.Via, v6.Url());
  // Neither family allowed: no alternate at all.
  policy->AllowIpv6 = false;
  auto none = Await(api.ShareAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
  EXPECT_EQ(none.Error, "refused");
}

// The two addresses differ only by a trailing slash and must count as the same server. A second
// attempt would show as "refused, then refused".
TEST(CheckApiFallback, AnAlternateEqualToTheMainServerIsNotTriedTwice) {
  const std::string main = Refused();
  CheckApi api(Servers(main, main + "/"), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.DnsAsync("tok1", Util::CancelToken()));
  EXPECT_EQ(r.Error, "refused");
}

TEST(CheckApiLimits, ARunOutLimitIsATimeoutAndTheFallbackGetsAFreshLimit) {
  FakeHttpServer slow([](const RecordedRequest&) {
    Reply r = Answer(200, R"({"token":"late"})");
    r.Delay = 3s;
    return r;
  });
  FakeHttpServer v4([](const RecordedRequest&) {
    Reply r = Answer(200, R"({"token":"tok1"})");
    r.Delay = 20ms;  // well within the scaled limit
    return r;
  });
  // 10 s x 0.02 = 200 ms for each attempt.
  CheckApi api(Servers(slow.Url(), v4.Url()), Agent, std::make_shared<FamilyPolicy>(), 0.02);
  auto r = Await(api.DnsAsync("tok1", Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Via, v4.Url());
  auto start = Await(api.StartAsync(U(slow.Url()), Util::CancelToken()));
  EXPECT_EQ(start.Error, "timeout");
  EXPECT_FALSE(start.Reached());
}

// A call's limit runs out on the clock the client was given, not on the steady clock: the
// server would answer after 5 s of real time, and the virtual clock's 8 s come first.
TEST(CheckApiLimits, TheLimitsRunOnTheGivenClock) {
  FakeHttpServer slow([](const RecordedRequest&) {
    Reply r = Answer(200, R"({"token":"late"})");
    r.Delay = 5s;
    return r;
  });
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  auto api = std::make_shared<CheckApi>(Servers(slow.Url()), Agent, std::make_shared<FamilyPolicy>(), 1.0,
                                        ConnectHook{}, clock);
  auto start = Util::Spawn([api, url = U(slow.Url())] { return api->StartAsync(url, Util::CancelToken()); });
  ASSERT_TRUE(ZcTest::Eventually([&] { return slow.Requests().size() == 1; }));
  clock->Advance(7999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(start.Done()) << "ended before its 8 s";
  clock->Advance(1ms);
  const auto r = Await(start.Await({}));
  EXPECT_EQ(r.Error, "timeout");
  EXPECT_FALSE(r.Reached());
}

TEST(CheckApiLimits, AnErrorBodyThatNeverArrivesIsATimeoutAndTheFallbackIsTried) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Answer(500, R"({"error":"slow text"})");
    r.SplitAt = r.Raw.size() - 5;  // headers and part of the body, then nothing in time
    r.Pause = 2s;
    return r;
  });
  FakeHttpServer v4([](const RecordedRequest&) { return Answer(200, R"({"token":"x"})"); });
  CheckApi api(Servers(server.Url(), v4.Url()), Agent, std::make_shared<FamilyPolicy>(), 0.02);
  // The call completes only with the whole reply: a status alone is no answer.
  auto r = Await(api.DnsAsync("tok1", Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Via, v4.Url());
  EXPECT_EQ(v4.Requests().size(), 1u);
  auto start = Await(api.StartAsync(U(server.Url()), Util::CancelToken()));
  EXPECT_FALSE(start.Reached()) << ToString(start);
  EXPECT_EQ(start.Error, "timeout");
}

TEST(CheckApiLimits, AnErrorBodyCutShortIsAFailedRequest) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Answer(500, R"({"error":"cut text"})");
    r.Raw.resize(r.Raw.size() - 5);
    r.Close = true;
    return r;
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.StartAsync(U(server.Url()), Util::CancelToken()));
  EXPECT_FALSE(r.Reached()) << ToString(r);
  EXPECT_EQ(r.Error, "error");
}

TEST(CheckApiLimits, ASuccessBodyCutOffByTheLimitIsATimeout) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Answer(200, R"({"token":"tok1","zone":"z"})");
    r.SplitAt = r.Raw.size() - 5;
    r.Pause = 2s;
    return r;
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>(), 0.02);
  auto r = Await(api.StartAsync(U(server.Url()), Util::CancelToken()));
  EXPECT_FALSE(r.Reached());
  EXPECT_EQ(r.Error, "timeout");
}

TEST(CheckApiLimits, TheCallersCancellationReachesTheCaller) {
  FakeHttpServer hang([](const RecordedRequest&) {
    Reply r;
    r.Hang = true;
    return r;
  });
  CheckApi api(Servers(hang.Url()), Agent, std::make_shared<FamilyPolicy>());
  Util::CancelSource caller;
  caller.CancelAfter(50ms);
  EXPECT_THROW(Await(api.StartAsync(U(hang.Url()), caller.Token())), Util::OperationCancelled);
}

TEST(CheckApiProbe, CountsTheBodyOnAConnectionOfItsOwn) {
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.Target == "/v1/probe/tok1/1400") return Answer(200, std::string(1400, 'x'), "application/octet-stream");
    if (req.Target == "/v1/probe/tok1/9000") {
      Reply r = Answer(200, std::string(9000, 'x'), "application/octet-stream");
      r.Raw.resize(r.Raw.size() - 5000);  // cut off
      r.Close = true;
      return r;
    }
    return Answer(404, R"({"error":"no"})");
  });
  // The probe port replaces the server URL's port.
  CheckApi api(Servers(Refused()), Agent, std::make_shared<FamilyPolicy>());
  const std::string base = "http://127.0.0.1:1/whatever";
  EXPECT_EQ(Await(api.ProbeAsync(U(base), "tok1", server.Port(), 1400, Util::CancelToken())), (ProbeOutcome{1400, true}));
  EXPECT_EQ(Await(api.ProbeAsync(U(base), "tok1", server.Port(), 1400, Util::CancelToken())), (ProbeOutcome{1400, true}));
  EXPECT_EQ(Await(api.ProbeAsync(U(base), "tok1", server.Port(), 404, Util::CancelToken())), (ProbeOutcome{0, false}));
  EXPECT_EQ(Await(api.ProbeAsync(U(base), "tok1", server.Port(), 9000, Util::CancelToken())), (ProbeOutcome{4000, false}));
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("Connection"), "close");
  EXPECT_NE(requests[0].Connection, requests[1].Connection);  // probes are never pooled
}

TEST(CheckApiProbe, RefusesPortsAndTokensThatCannotBeSent) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, "x"); });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  for (std::int32_t port : {0, -1, 65536, 70000})
    EXPECT_EQ(Await(api.ProbeAsync(U(server.Url()), "tok1", port, 1200, Util::CancelToken())), ProbeOutcome{}) << port;
  for (const char* token : {"", "a/b", "..", "x y"})
    EXPECT_EQ(Await(api.ProbeAsync(U(server.Url()), token, server.Port(), 1200, Util::CancelToken())), ProbeOutcome{});
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CheckApiResult, ReadsAnyJsonDocument) {
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.Target == "/v1/result/tok1") {
      Reply r;
      r.Raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"a\":\r\n3\r\n[1]\r\n1\r\n}\r\n0\r\n\r\n";
      return r;
    }
    return Answer(200, "{oops");
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.ResultAsync(U(server.Url()), "tok1", Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(Contracts::WriteCompact(*r.Value), R"({"a":[1]})");
  auto bad = Await(api.ResultAsync(U(server.Url()), "tok2", Util::CancelToken()));
  EXPECT_EQ(bad.Error, "bad-json");
  EXPECT_EQ(bad.Status, 200);
}

TEST(CheckApiLoad, PingRefusalsThrowWithTheirStatus) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(429, R"({"error":"busy"})"); });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  try {
    Await(api.PingAsync(U(server.Url()), Util::CancelToken()));
    FAIL() << "no refusal";
  } catch (const CheckApi::LoadRefusedException& e) {
    EXPECT_EQ(e.Status, 429);
    EXPECT_STREQ(e.what(), "HTTP 429");
  }
}

TEST(CheckApiLoad, PingMeasuresAndDownloadCountsEachPiece) {
  const std::string big(3 * 1024 * 1024 + 17, 'd');
  FakeHttpServer server([&](const RecordedRequest& req) {
    if (req.Target == "/v1/ping") return Answer(200, "{}");
    if (req.Target == "/v1/load/tok1/download") return Answer(200, big, "application/octet-stream");
    Reply r = Answer(200, big, "application/octet-stream");  // announced in full, cut short
    r.Raw.resize(r.Raw.size() - 1000000);
    r.Close = true;
    return r;
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  EXPECT_GE(Await(api.PingAsync(U(server.Url()), Util::CancelToken())), 0.0);
  std::int64_t reported = 0;
  int calls = 0;
  auto total = Await(api.LoadDownloadAsync(
      U(server.Url()), "tok1",
      [&](std::int64_t n) {
        reported += n;
        ++calls;
      },
      Util::CancelToken()));
  EXPECT_EQ(total, static_cast<std::int64_t>(big.size()));
  EXPECT_EQ(reported, total);
  EXPECT_GT(calls, 1);
  auto shortTotal = Await(api.LoadDownloadAsync(U(server.Url()), "tok2", {}, Util::CancelToken()));
  EXPECT_EQ(shortTotal, static_cast<std::int64_t>(big.size()) - 1000000);
}

TEST(CheckApiLoad, ADownloadWhoseTailTricklesInStillEnds) {
  // Most of a large body at once, then its last bytes after a pause, on a kept-alive
  // connection: the reader must not wait for more than will come.
  const std::string body(2 * 1024 * 1024, 't');
  FakeHttpServer server([&](const RecordedRequest&) {
    Reply r = Answer(200, body, "application/octet-stream");
    r.SplitAt = r.Raw.size() - 3000;
    r.Pause = 300ms;
    return r;
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  EXPECT_EQ(Await(api.LoadDownloadAsync(U(server.Url()), "tok1", {}, Util::CancelToken())),
            static_cast<std::int64_t>(body.size()));
}

TEST(CheckApiLoad, UploadReturnsTheServersByteCount) {
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.Target == "/v1/load/tok1/upload")
      return Answer(200, R"({"bytes":)" + std::to_string(req.Body.size()) + "}");
    if (req.Target == "/v1/load/tok2/upload") return Answer(200, "{}");
    if (req.Target == "/v1/load/tok3/upload") return Answer(200, R"({"bytes":"many"})");
    return Answer(503, "");
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  const std::vector<std::uint8_t> payload(262144, 0xab);
  EXPECT_EQ(Await(api.LoadUploadAsync(U(server.Url()), "tok1", payload, Util::CancelToken())), 262144);
  EXPECT_EQ(server.Requests().at(0).Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(server.Requests().at(0).Body, std::string(262144, '\xab'));
  EXPECT_EQ(Await(api.LoadUploadAsync(U(server.Url()), "tok2", payload, Util::CancelToken())), 0);
  EXPECT_THROW(Await(api.LoadUploadAsync(U(server.Url()), "tok3", payload, Util::CancelToken())), Contracts::JsonError);
  try {
    Await(api.LoadUploadAsync(U(server.Url()), "tok4", payload, Util::CancelToken()));
    FAIL();
  } catch (const LoadRefusedException& e) {
    EXPECT_EQ(e.Status, 503);
  }
}

// The host list must keep its order and be written without blanks, as the body is compared as
// text.
TEST(CheckApiSites, SendsTheHostsAsJson) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, R"({"sites":[]})"); });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.SitesAsync("tok1", {"a.example", "b.example"}, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  const auto req = server.Requests().at(0);
  EXPECT_EQ(req.Target, "/v1/sites/tok1");
  EXPECT_EQ(req.Body, R"({"hosts":["a.example","b.example"]})");
  EXPECT_EQ(req.Header("Content-Type"), "application/json; charset=utf-8");
}

TEST(CheckApiHeaders, UnsafeValuesAreLeftOutAndBadAgentsRefused) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, R"({"token":"t"})"); });
  auto servers = Servers(server.Url());
  servers.Origin = "https://x.example\r\nX-Injected: 1";
  CheckApi api(servers, "ZelvraCheck/1.0 (evil\r\nX-Injected: 2)", std::make_shared<FamilyPolicy>());
  Await(api.StartAsync(U(server.Url()), Util::CancelToken()));
  const auto req = server.Requests().at(0);
  EXPECT_FALSE(req.Header("Origin"));
  EXPECT_FALSE(req.Header("User-Agent"));
  EXPECT_FALSE(req.Header("X-Injected"));
  EXPECT_THROW(CheckApi(servers, "ZelvraCheck/1.0 (unclosed", std::make_shared<FamilyPolicy>()), std::invalid_argument);
}

// Three calls make four requests, as the redirected one asks twice. They can share one connection
// only if each reply, the 307 included, is read to its end before the connection is used again.
// The Location is a bare path and is resolved against the current URL.
TEST(CheckApiPool, ReusesConnectionsAndFollowsRedirects) {
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.Target == "/v1/dns/old") return Answer(307, "", "text/plain", "Location: /v1/dns/tok1\r\n");
    return Answer(200, R"({"token":"tok1"})");
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  Await(api.DnsAsync("tok1", Util::CancelToken()));
  Await(api.DnsAsync("tok1", Util::CancelToken()));
  auto redirected = Await(api.DnsAsync("old", Util::CancelToken()));
  ASSERT_TRUE(redirected.Ok()) << ToString(redirected);
  EXPECT_EQ(server.Connections(), 1);
  EXPECT_EQ(server.Requests().size(), 4u);
}

// ---- uploads are never sent twice -------------------------------------------------------------

const char* Shared = R"({"reference":"R1","url":"https://x.test/r/R1","delete_key":"K1"})";

std::size_t CountTarget(const std::vector<RecordedRequest>& requests, const std::string& target) {
  std::size_t n = 0;
  for (const auto& r : requests) n += r.Target == target;
  return n;
}

// Reads the request, then closes without a byte of answer: the server may well have stored it.
Reply DropAfterReading() {
  Reply r;
  r.Close = true;
  return r;
}

TEST(CheckApiUpload, AnUploadCutOffAfterItWasReadIsNeitherRepeatedNorSentToTheAlternate) {
  FakeHttpServer main([](const RecordedRequest& req) {
    return req.Target == "/v1/reports" ? DropAfterReading() : Answer(200, "{}");
  });
  FakeHttpServer v4([](const RecordedRequest&) { return Answer(201, Shared); });
  CheckApi api(Servers(main.Url(), v4.Url()), Agent, std::make_shared<FamilyPolicy>());
  // A pooled connection from the analysis, as in a run.
  ASSERT_TRUE(Await(api.AnalyseAsync(Contracts::DiagnosticReport{}, Util::CancelToken())).Reached());
  auto r = Await(api.ShareAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
  EXPECT_FALSE(r.Reached()) << ToString(r);
  EXPECT_FALSE(r.Ok());
  EXPECT_EQ(r.Error, "error");
  EXPECT_EQ(r.Via, main.Url());
  EXPECT_EQ(CountTarget(main.Requests(), "/v1/reports"), 1u);
  EXPECT_TRUE(v4.Requests().empty());
}

TEST(CheckApiUpload, AnUploadThatCouldNotBeSentGoesToTheAlternate) {
  FakeHttpServer v4([](const RecordedRequest&) { return Answer(201, Shared); });
  CheckApi api(Servers(Refused(), v4.Url()), Agent, std::make_shared<FamilyPolicy>());
  auto r = Await(api.ShareAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Value->DeleteKey, "K1");
  EXPECT_EQ(CountTarget(v4.Requests(), "/v1/reports"), 1u);
}

TEST(CheckApiUpload, AStalePooledConnectionNeverFailsAHealthyUpload) {
  // Every answer but the upload's closes its connection without saying so: whatever the
  // client pooled is stale, and the close may still be on its way when the upload starts.
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.Target == "/v1/reports") return Answer(201, Shared);
    Reply r = Answer(200, "{}");
    r.Close = true;
    return r;
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(Await(api.AnalyseAsync(Contracts::DiagnosticReport{}, Util::CancelToken())).Reached());
    auto r = Await(api.ShareAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
    ASSERT_TRUE(r.Ok()) << "round " << i << ": " << ToString(r);
  }
  EXPECT_EQ(CountTarget(server.Requests(), "/v1/reports"), 20u);
}

TEST(CheckApiUpload, ALoadUploadCutOffOnAReusedConnectionIsNotRepeated) {
  std::atomic<int> uploads{0};
  FakeHttpServer server([&uploads](const RecordedRequest& req) {
    if (++uploads == 2) return DropAfterReading();
    return Answer(200, R"({"bytes":)" + std::to_string(req.Body.size()) + "}");
  });
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>());
  const std::vector<std::uint8_t> payload(262144, 0xab);
  EXPECT_EQ(Await(api.LoadUploadAsync(U(server.Url()), "tok1", payload, Util::CancelToken())), 262144);
  EXPECT_THROW(Await(api.LoadUploadAsync(U(server.Url()), "tok1", payload, Util::CancelToken())), HttpRequestError);
  EXPECT_EQ(server.Requests().size(), 2u);
  EXPECT_EQ(server.Connections(), 1);  // the second went on the first one's connection
}

TEST(CheckApiUpload, LoadUploadsKeepAFreshConnectionAndLeaveAClosedOrLongIdleOne) {
  std::atomic<bool> closeAfter{false};
  FakeHttpServer server([&closeAfter](const RecordedRequest& req) {
    Reply r = Answer(200, R"({"bytes":)" + std::to_string(req.Body.size()) + "}");
    r.Close = closeAfter.load();
    return r;
  });
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  CheckApi api(Servers(server.Url()), Agent, std::make_shared<FamilyPolicy>(), 1.0, ConnectHook{}, clock);
  const std::vector<std::uint8_t> payload(262144, 0xab);
  auto upload = [&] { return Await(api.LoadUploadAsync(U(server.Url()), "tok1", payload, Util::CancelToken())); };
  // Back to back: one connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(upload(), 262144);
  EXPECT_EQ(server.Connections(), 1);
  // Just inside the reuse window: the same one; past it: a new one.
  clock->Advance(OnceReuseWindow - 1ms);
  EXPECT_EQ(upload(), 262144);
  EXPECT_EQ(server.Connections(), 1);
  clock->Advance(OnceReuseWindow);
  EXPECT_EQ(upload(), 262144);
  EXPECT_EQ(server.Connections(), 2);
  // A connection the server closed after its answer, once the close has arrived, is seen
  // closed before the upload is sent, and the upload goes on a new one.
  closeAfter = true;
  EXPECT_EQ(upload(), 262144);
  closeAfter = false;
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(upload(), 262144);
  EXPECT_EQ(server.Connections(), 3);
  EXPECT_EQ(server.Requests().size(), 7u);
}

// Connects without the CheckApi around it. The policy is static because the returned coroutine can
// still be running after the lambda has ended, when a local object would be gone.
HttpClientSettings LocalSettings() {
  HttpClientSettings settings;
  settings.Connect = [](std::string host, std::uint16_t port, Util::CancelToken t) {
    static FamilyPolicy both;
    return HappyEyeballs::ConnectStreamAsync(std::move(host), port, both, std::move(t));
  };
  return settings;
}

// A clock that stands still until the test moves it (the pool only reads it).
class StillClock final : public Util::Clock {
 public:
  TimePoint Now() const override { return now_.load(); }
  TimerId CallAt(TimePoint, std::function<void()>) override { return 0; }
  void Cancel(TimerId) override {}
  void Advance(Duration d) { now_.store(now_.load() + d); }

 private:
  std::atomic<TimePoint> now_{TimePoint{} + std::chrono::hours(1)};
};

TEST(HttpClientPool, ConnectionsLiveAtMostTheirLifetime) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, "{}"); });
  auto clock = std::make_shared<StillClock>();
  HttpClientSettings settings = LocalSettings();
  settings.PooledLifetime = 100ms;
  settings.Time = clock;
  HttpClient client(std::move(settings));
  HttpRequest request;
  request.Url = *Util::ParseHttpUrl(server.Url() + "/x");
  Await(client.SendAsync(request, Util::CancelToken()));
  Await(client.SendAsync(request, Util::CancelToken()));
  EXPECT_EQ(server.Connections(), 1);
  clock->Advance(99ms);
  Await(client.SendAsync(request, Util::CancelToken()));
  EXPECT_EQ(server.Connections(), 1);  // still within its lifetime
  clock->Advance(1ms);
  Await(client.SendAsync(request, Util::CancelToken()));
  EXPECT_EQ(server.Connections(), 2);
}

// The 20 ms pause lets the server's close arrive before the next request, so the client can see it
// and connect anew: three requests, three connections. The loop after it leaves out the pause and
// checks only the status, since the number of connections then depends on timing.
TEST(HttpClientPool, AConnectionTheServerClosedIsNotReused) {
  FakeHttpServer server([](const RecordedRequest&) {
    Reply r = Answer(200, "{}");
    r.Close = true;  // closes after answering, without saying so
    return r;
  });
  HttpClient client(LocalSettings());
  HttpRequest request;
  request.Url = *Util::ParseHttpUrl(server.Url() + "/x");
  for (int i = 0; i < 3; ++i) {
    auto r = Await(client.SendAsync(request, Util::CancelToken()));
    EXPECT_EQ(r.Status, 200);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(server.Connections(), 3);
  // Asked again at once, before the close may have arrived: a stale connection is retried once.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(Await(client.SendAsync(request, Util::CancelToken())).Status, 200);
}

// Each answer points to a new path, /a to /ax to /axx, so no check for repeated URLs could end the
// chain, only the limit can. When it is reached, the last 302 is returned as the response and
// nothing is thrown.
TEST(HttpClientRedirects, AreBounded) {
  FakeHttpServer server(
      [](const RecordedRequest& req) { return Answer(302, "", "text/plain", "Location: " + req.Target + "x\r\n"); });
  HttpClient client(LocalSettings());
  HttpRequest request;
  request.Url = *Util::ParseHttpUrl(server.Url() + "/a");
  auto r = Await(client.SendAsync(request, Util::CancelToken()));
  EXPECT_EQ(r.Status, 302);
  EXPECT_EQ(server.Requests().size(), 11u);  // the first request and ten redirects
}

// The server sends the method back as the body, which shows how the second request was made. The
// POST's body must be dropped along with the method.
TEST(HttpClientRedirects, SeeOtherTurnsAPostIntoAGet) {
  FakeHttpServer server([](const RecordedRequest& req) {
    if (req.Target == "/post") return Answer(303, "", "text/plain", "Location: /result\r\n");
    return Answer(200, req.Method);
  });
  HttpClient client(LocalSettings());
  HttpRequest request;
  request.Method = "POST";
  request.Body = "{}";
  request.ContentType = "application/json";
  request.Url = *Util::ParseHttpUrl(server.Url() + "/post");
  auto r = Await(client.SendAsync(request, Util::CancelToken()));
  EXPECT_EQ(r.Body, "GET");
  EXPECT_EQ(server.Requests().at(1).Body, "");
}

// The body of 5000 bytes is over the cap of 1000, so the call must throw instead of returning a
// shortened body.
TEST(HttpClientLimits, BufferedBodiesAreCapped) {
  FakeHttpServer server([](const RecordedRequest&) { return Answer(200, std::string(5000, 'x')); });
  HttpClientSettings settings;
  settings.MaxBufferedBody = 1000;
  settings.Connect = [](std::string host, std::uint16_t port, Util::CancelToken t) {
    static FamilyPolicy both;
    return HappyEyeballs::ConnectStreamAsync(std::move(host), port, both, std::move(t));
  };
  HttpClient client(std::move(settings));
  HttpRequest request;
  request.Url = *Util::ParseHttpUrl(server.Url() + "/x");
  try {
    Await(client.SendAsync(request, Util::CancelToken()));
    FAIL();
  } catch (const HttpRequestError& e) {
    EXPECT_THAT(e.what(), HasSubstr("larger than 1000"));
    // The short code is taken from the exception being handled, so this has to stay inside the
    // catch block; outside it std::current_exception() would be null.
    EXPECT_EQ(ShortErrorCode(std::current_exception()), "error");
  }
}

}  // namespace
}  // namespace Halvorn::Client::Api
