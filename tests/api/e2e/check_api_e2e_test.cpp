// The check-server client against the fake check server, inside the harness's namespace:
// HTTPS with the test CA, the connector over both families, the server's logged view.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>

#include <boost/asio/this_coro.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/check_api.h"
#include "api/happy_eyeballs.h"
#include "contract/json.h"
#include "e2e/fake_server.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// As the program does: a write to a closed connection fails instead of ending the process.
const bool SigpipeIgnored = [] {
  // Runs as the initialiser of a namespace-scope constant, so no test or fixture has to call it.
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Passed to every client here and compared whole with the logged user-agent header, so the nested
// parentheses must reach the server unchanged.
constexpr const char* Agent = "ZelvraCheck/1.0.0 (Debian GNU/Linux 12 (bookworm) x86_64)";
constexpr const char* TheOrigin = "https://portal.provider.example";

// Runs a coroutine to its end on the calling thread, so the tests read as plain sequential code.
// An exception from the coroutine comes out of this call, which the EXPECT_THROW and try blocks
// below rely on.
template <class T>
T Await(asio::awaitable<T> work) {
  return Util::RunSync(std::move(work));
}

// The fake server's faults and log live outside the fixture and are shared by all tests. Faults
// are therefore cleared on both sides of each test, while the log keeps growing and has to be read
// by path or from a mark.
class E2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // server that is not there.
    if (!ZcE2e::Available()) GTEST_FAIL() << "run under tests/e2e/zc-netns-run (ctest does)";
    ZcE2e::ClearFaults();
  }
  void TearDown() override {
    // TearDown runs even after SetUp has failed, hence the second check.
    if (ZcE2e::Available()) ZcE2e::ClearFaults();
  }

  // A server URL as the options read it.
  static Util::Url U(const std::string& text) { return Util::ParseOptionUrl(text).value(); }
  // Returned by value: a test may change one address in its copy and hand that to a client without
  // touching the others.
  static ServerSet Servers() {
    ServerSet s;
    s.Server = U(ZcE2e::Server());
    s.Server4 = U(ZcE2e::Server4());
    s.Server6 = U(ZcE2e::Server6());
    s.Origin = TheOrigin;
    return s;
  }
  // Default arguments are evaluated at each call, so a client gets a policy of its own unless the
  // test passes one to share. The scale multiplies the time limits: the session start has 2 s at
  // 0.25, so 8 s at 1.0.
  static std::unique_ptr<CheckApi> Client(ServerSet s = Servers(), double scale = 1.0,
                                          std::shared_ptr<FamilyPolicy> policy = std::make_shared<FamilyPolicy>()) {
    return std::make_unique<CheckApi>(std::move(s), Agent, std::move(policy), scale);
  }
  static std::string Refused() { return "https://zelvra.test:9"; }
  // Searches backwards, so the newest request for the path wins over those of earlier tests. The
  // path must match exactly, which is why callers append the token. Without a match the result is
  // a default-constructed value.
  static Contracts::JsonValue LastLog(std::string_view path) {
    auto lines = ZcE2e::LogLines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
      auto v = Contracts::ParseJson(*it);
      if (v.StringAt("path") == path) return v;
    }
    return {};
  }
  static std::string Via(const std::string& url) { return ViaOf(url); }
  // A session token the server knows.
  static std::string Token() {
    // Uses a client of its own, so the connection opened here is not in the pool of the client
    // under test. Gives an empty string when the start brings no value.
    auto api = Client();
    auto r = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
    return r.Value ? r.Value->TokenText() : "";
  }
};

// ---- the endpoints ---------------------------------------------------------------------------

TEST_F(E2e, StartOpensASessionOnEachServer) {
  auto api = Client();
  const struct {
    std::string Server;
    int Version;
  } cases[] = {{ZcE2e::Server(), 6}, {ZcE2e::Server4(), 4}, {ZcE2e::Server6(), 6}};
  for (const auto& c : cases) {
    auto r = Await(api->StartAsync(U(c.Server), Util::CancelToken()));
    // ASSERT rather than EXPECT: the lines below dereference r.Value, which a failed start may not
    // have.
    ASSERT_TRUE(r.Ok()) << ToString(r);
    EXPECT_EQ(r.Status, 200);
    EXPECT_EQ(r.Via, Via(c.Server));
    // The main name has both addresses: the race starts with IPv6, which answers.
    EXPECT_EQ(r.Value->IpVersion, c.Version) << c.Server;
    EXPECT_TRUE(IsValidSessionToken(r.Value->TokenText()));
    EXPECT_EQ(r.Value->ProbePort, ZcE2e::ProbePort());
    EXPECT_EQ(r.Value->Sizes(), (std::vector<std::int32_t>{1200, 1400, 1452, 1480}));
  }
}

TEST_F(E2e, ThePolicyChoosesTheFamilyOfNewConnections) {
  // The first argument allows IPv4, the second IPv6; the main name has both addresses, so the
  // version in the answer shows which one the policy let through.
  auto policy = std::make_shared<FamilyPolicy>(true, false);
  auto api = Client(Servers(), 1.0, policy);
  auto r = Await(api->StartAsync(U(ZcE2e::Server()), Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Value->IpVersion, 4);
  // Narrowed to IPv6 while the client lives: the next new connection follows.
  policy->AllowIpv4 = false;
  policy->AllowIpv6 = true;
  // The first client may still hold its IPv4 connection, and the policy acts when a connection is
  // made. A new client has to connect, and it reads the changed flags through the shared pointer.
  auto fresh = Client(Servers(), 1.0, policy);
  auto r6 = Await(fresh->StartAsync(U(ZcE2e::Server()), Util::CancelToken()));
  ASSERT_TRUE(r6.Ok()) << ToString(r6);
  EXPECT_EQ(r6.Value->IpVersion, 6);
}

TEST_F(E2e, TheServerSeesOurUserAgentAndOrigin) {
  auto api = Client();
  Await(api->StartAsync(U(ZcE2e::Server()), Util::CancelToken()));
  // Kept in a local because Find returns a pointer, which is used over several statements.
  auto log = LastLog("/v1/start");
  const auto* headers = log.Find("headers");
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->StringAt("user-agent"), Agent);
  EXPECT_EQ(headers->StringAt("origin"), TheOrigin);
  // The port belongs in the header because 8445 is not the default for HTTPS.
  EXPECT_EQ(headers->StringAt("host"), "zelvra.test:8445");
  // Tests for absence: the header must not be sent at all, not even with an empty value.
  EXPECT_FALSE(headers->StringAt("accept-encoding"));
  EXPECT_EQ(log.BoolAt("tls"), true);
}

TEST_F(E2e, ProbesAndTheirResult) {
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok()) << ToString(session);
  // Taken after the session start, so the lines since this mark are those of the probes alone.
  const auto mark = ZcE2e::LogLines().size();
  for (std::int32_t size : session.Value->Sizes()) {
    auto p = Await(api->ProbeAsync(U(ZcE2e::Server4()), session.Value->TokenText(), session.Value->ProbePort, size,
                                   Util::CancelToken()));
    EXPECT_EQ(p, (ProbeOutcome{size, true})) << size;
  }
  // Each probe on a connection of its own, asking the server to close it.
  std::set<std::int64_t> ports;
  // Read before the result is asked for; that request would otherwise be among the lines that must
  // say "close".
  for (const auto& line : ZcE2e::LogLinesSince(mark)) {
    auto v = Contracts::ParseJson(line);
    EXPECT_EQ(v.Find("headers")->StringAt("connection"), "close");
    ports.insert(*v.Int64At("client_port"));
  }
  // A set holds a repeated port once, so two probes sharing a connection would leave three ports
  // for the four sizes.
  EXPECT_EQ(ports.size(), session.Value->Sizes().size());
  auto result = Await(api->ResultAsync(U(ZcE2e::Server4()), session.Value->TokenText(), Util::CancelToken()));
  ASSERT_TRUE(result.Ok()) << ToString(result);
  // One entry for each of the four probes sent above.
  EXPECT_EQ(result.Value->Find("probes")->Size(), 4u);
  // Unknown token: 404 at once.
  EXPECT_EQ(Await(api->ProbeAsync(U(ZcE2e::Server4()), "nosuchtoken", ZcE2e::ProbePort(), 1200, Util::CancelToken())),
            ProbeOutcome{});
}

TEST_F(E2e, DnsSitesAnalyseAndShare) {
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok());
  const std::string token = session.Value->TokenText();

  auto dns = Await(api->DnsAsync(token, Util::CancelToken()));
  ASSERT_TRUE(dns.Ok()) << ToString(dns);
  EXPECT_EQ(dns.Value->Token, token);

  // The .invalid top-level domain is reserved and has no real names, so the list holds a site that
  // cannot exist.
  auto sites = Await(api->SitesAsync(token, {"a.example", "gone.invalid"}, Util::CancelToken()));
  ASSERT_TRUE(sites.Ok()) << ToString(sites);
  EXPECT_FALSE(sites.Value->Sites->empty());
  // The whole value is compared, charset included. The pointer from Find is used within the same
  // expression, while LastLog's temporary is still alive.
  EXPECT_EQ(LastLog("/v1/sites/" + token).Find("headers")->StringAt("content-type"), "application/json; charset=utf-8");

  // The smallest report that refers to the session: its token in the list and again as the DNS
  // token. The same report is then analysed and shared.
  Contracts::DiagnosticReport report;
  report.Client->Tokens->emplace_back(token);
  report.Client->DnsToken = token;
  auto analysed = Await(api->AnalyseAsync(report, Util::CancelToken()));
  ASSERT_TRUE(analysed.Ok()) << ToString(analysed);
  EXPECT_FALSE(analysed.Value->Findings->empty());

  auto shared = Await(api->ShareAsync(report, Util::CancelToken()));
  ASSERT_TRUE(shared.Ok()) << ToString(shared);
  // Sharing creates something on the server, so success is 201 here and not 200.
  EXPECT_EQ(shared.Status, 201);
  EXPECT_THAT(*shared.Value->Reference, StartsWith("ZC-"));
  EXPECT_FALSE(shared.Value->DeleteKey->empty());
}

TEST_F(E2e, PooledConnectionsAreReused) {
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok());
  // Leaves the session start out of the count: it went to the IPv4 server, while the DNS requests
  // go to the main one.
  const auto mark = ZcE2e::LogLines().size();
  Await(api->DnsAsync(session.Value->TokenText(), Util::CancelToken()));
  // A separate Await, so the connection must stay usable after the run that opened it has ended.
  Await(api->DnsAsync(session.Value->TokenText(), Util::CancelToken()));
  std::set<std::int64_t> ports;
  for (const auto& line : ZcE2e::LogLinesSince(mark)) ports.insert(*Contracts::ParseJson(line).Int64At("client_port"));
  EXPECT_EQ(ports.size(), 1u);
}

// ---- error forms -----------------------------------------------------------------------------

struct FaultCase {
  // Also the source of the test's name, so titles must stay distinct once their punctuation and
  // spaces have become underscores.
  const char* Title;
  const char* Faults;
  // Empty when no complete answer came. A status line alone is not enough: the 500 whose body
  // stalls or is cut short also expects no status.
  std::optional<std::int32_t> Status;
  // Empty does not mean success: the literal null gives status 200 and no error, yet the result is
  // not Ok.
  std::optional<std::string> Error;
};

// E2e already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class E2eFaults : public E2e, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(E2eFaults, StartGivesItsOutcome) {
  const auto& c = GetParam();
  ZcE2e::FaultsGuard faults(c.Faults);
  // The delays of 10 in the cases outlast this limit, so the slow ones end as "timeout" without a
  // long wait.
  auto api = Client(Servers(), 0.25);  // 2 s for the session start
  auto r = Await(api->StartAsync(U(ZcE2e::Server()), Util::CancelToken()));
  EXPECT_FALSE(r.Ok()) << c.Title;
  EXPECT_EQ(r.Status, c.Status) << c.Title << ": " << ToString(r);
  EXPECT_EQ(r.Error, c.Error) << c.Title << ": " << ToString(r);
  // The server is named in failures too, even when nothing could be read from it.
  EXPECT_EQ(r.Via, Via(ZcE2e::Server())) << c.Title;
}

INSTANTIATE_TEST_SUITE_P(
    Start, E2eFaults,
    ::testing::Values(
        FaultCase{"an error text", R"({"rules":[{"path":"/v1/start","status":500,"error":"maintenance"}]})", 500,
                  "http-500: maintenance"},
        FaultCase{"an error without text", R"({"rules":[{"path":"/v1/start","status":503,"json":{}}]})", 503,
                  "http-503"},
        FaultCase{"an empty error text", R"({"rules":[{"path":"/v1/start","status":403,"error":""}]})", 403,
                  "http-403"},
        FaultCase{"an error body that is no JSON",
                  R"({"rules":[{"path":"/v1/start","status":502,"body":"<h1>bad</h1>"}]})", 502, "http-502"},
        FaultCase{"the literal null", R"({"rules":[{"path":"/v1/start","json":null}]})", 200, std::nullopt},
        FaultCase{"wrong types", R"({"rules":[{"path":"/v1/start","json":{"token":5,"ip_version":"six"}}]})", 200,
                  "bad-json"},
        FaultCase{"not JSON", R"({"rules":[{"path":"/v1/start","body":"hello"}]})", 200, "bad-json"},
        FaultCase{"an empty body", R"({"rules":[{"path":"/v1/start","body":""}]})", 200, "bad-json"},
        FaultCase{"a token that is no path segment", R"({"rules":[{"path":"/v1/start","json":{"token":"a/../b"}}]})",
                  200, "bad-token"},
        FaultCase{"a reset", R"({"rules":[{"path":"/v1/start","mode":"reset"}]})", std::nullopt, "reset"},
        FaultCase{"a body cut short", R"({"rules":[{"path":"/v1/start","mode":"short"}]})", std::nullopt, "error"},
        FaultCase{"a slow answer", R"({"rules":[{"path":"/v1/start","delay":10}]})", std::nullopt, "timeout"},
        FaultCase{"an error body that stalls",
                  R"({"rules":[{"path":"/v1/start","status":500,"error":"maintenance","body_delay":10}]})",
                  std::nullopt, "timeout"},
        FaultCase{"an error body cut short",
                  R"({"rules":[{"path":"/v1/start","mode":"short","status":500,"error":"x"}]})", std::nullopt, "error"},
        FaultCase{"a redirect down to plain HTTP is not followed",
                  R"({"rules":[{"path":"/v1/start","mode":"redirect","location":"http://{host}:{http_port}{path}"}]})",
                  302, "http-302"}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in these names: "a reset" becomes
      // "a_reset".
      std::string n;
      // The cast matters because std::isalnum is undefined for negative values, which a plain char
      // can hold.
      for (char ch : std::string(info.param.Title)) n += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return n;
    });

TEST_F(E2e, ARedirectOverHttpsIsFollowed) {
  // The rule matches the host zelvra.test, once. The redirected request goes to v4.zelvra.test, so
  // it gets a normal answer and no loop arises.
  ZcE2e::FaultsGuard faults(
      R"({"rules":[{"path":"/v1/dns/*","port":"main","host":"zelvra.test","count":1,"mode":"redirect","location":"https://v4.zelvra.test:{port}{path}"}]})");
  const std::string token = Token();
  auto api = Client();
  auto r = Await(api->DnsAsync(token, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  // Via keeps the server that was asked, not the redirect's target; the log line below shows where
  // the request ended.
  EXPECT_EQ(r.Via, Via(ZcE2e::Server()));
  EXPECT_EQ(LastLog("/v1/dns/" + token).StringAt("host"), "v4.zelvra.test");
}

// ---- fallback and limits ---------------------------------------------------------------------

TEST_F(E2e, FallbackNamesTheServerThatAnswered) {
  // Fetched from the IPv4 server by another client, since the main server of the client under test
  // refuses connections.
  const std::string token = Token();
  auto s = Servers();
  s.Server = U(Refused());
  auto api = Client(s);
  auto r = Await(api->DnsAsync(token, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  // With both families allowed, the IPv4 server is the fallback, although the IPv6 one is up too.
  EXPECT_EQ(r.Via, Via(ZcE2e::Server4()));
  EXPECT_EQ(LastLog("/v1/dns/" + token).Int64At("family"), 4);

  // Only IPv6 allowed: the IPv6-only server.
  auto v6 = Client(s, 1.0, std::make_shared<FamilyPolicy>(false, true));
  auto r6 = Await(v6->DnsAsync(token, Util::CancelToken()));
  ASSERT_TRUE(r6.Ok()) << ToString(r6);
  EXPECT_EQ(r6.Via, Via(ZcE2e::Server6()));
}

TEST_F(E2e, BothServersFailingGivesFirstThenSecond) {
  auto s = Servers();
  s.Server = U(Refused());
  // Now the fallback is refused as well, so both attempts fail and their errors are joined in the
  // order tried.
  s.Server4 = U("https://v4.zelvra.test:9");
  auto api = Client(s);
  auto r = Await(api->AnalyseAsync(Contracts::DiagnosticReport{}, Util::CancelToken()));
  EXPECT_FALSE(r.Reached());
  EXPECT_EQ(r.Error, "refused, then refused");
  // After two failures Via names the second server, the last one tried.
  EXPECT_EQ(r.Via, "https://v4.zelvra.test:9");

  // The first client has its own copy of the set, so this change takes effect only in the client
  // built next.
  s.Server = U("https://nosuchname.zelvra.test:8445");
  auto named = Client(s);
  // Any token will do, since neither attempt gets as far as sending a request.
  auto rn = Await(named->DnsAsync("t", Util::CancelToken()));
  EXPECT_EQ(rn.Error, "dns, then refused");
}

TEST_F(E2e, ATimedOutMainServerFallsBackWithAFreshLimit) {
  const std::string token = Token();
  // Limited to the main host, so the same path on v4.zelvra.test answers without delay. The token
  // is fetched first and uses another path.
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/dns/*","host":"zelvra.test","delay":20}]})");
  // The main server uses up its whole second. Were the limit shared by both attempts, nothing
  // would be left for the fallback.
  auto api = Client(Servers(), 0.1);  // 1 s per attempt
  auto r = Await(api->DnsAsync(token, Util::CancelToken()));
  ASSERT_TRUE(r.Ok()) << ToString(r);
  EXPECT_EQ(r.Via, Via(ZcE2e::Server4()));
}

TEST_F(E2e, AHandshakeThatNeverEndsIsATimeout) {
  // The start limit is 0.8 s here (a tenth of 8 s) and must cover the TLS handshake, not just the
  // wait for an answer.
  auto api = Client(Servers(), 0.1);
  auto r = Await(api->StartAsync(U(ZcE2e::Env("ZC_TEST_STALL_SERVER")), Util::CancelToken()));
  EXPECT_EQ(r.Error, "timeout");
  EXPECT_FALSE(r.Reached());
}

TEST_F(E2e, TheCallersCancellationPassesOn) {
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/analyse","delay":20}]})");
  auto api = Client();
  Util::CancelSource caller;
  // Far shorter than the client's own limit and the server's delay, so the caller's token is what
  // ends the request.
  caller.CancelAfter(300ms);
  // The caller's cancellation is thrown, whereas the client's own limit is reported as "timeout"
  // in a result.
  EXPECT_THROW(Await(api->AnalyseAsync(Contracts::DiagnosticReport{}, caller.Token())), Util::OperationCancelled);
}

// ---- trust -----------------------------------------------------------------------------------

TEST_F(E2e, AnUntrustedCertificateIsTls) {
  auto api = Client();
  auto r = Await(api->StartAsync(U(ZcE2e::UntrustedServer()), Util::CancelToken()));
  EXPECT_EQ(r.Error, "tls");
  EXPECT_FALSE(r.Reached());
}

TEST_F(E2e, WithoutTheTestCaNothingIsTrusted) {
  // Copied before the variable is removed, because later tests in this process need it back.
  const std::string saved = ZcE2e::Env("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_FILE");
  auto api = Client();  // its TLS context reads the default paths on first use
  // Must run before the variable is restored: the first use is what loads the trusted
  // certificates.
  auto r = Await(api->StartAsync(U(ZcE2e::Server()), Util::CancelToken()));
  ::setenv("SSL_CERT_FILE", saved.c_str(), 1);
  EXPECT_EQ(r.Error, "tls");
  // A new client is needed, as the first has already built its TLS context without the test CA.
  auto trusted = Client();
  EXPECT_TRUE(Await(trusted->StartAsync(U(ZcE2e::Server()), Util::CancelToken())).Ok());
}

TEST_F(E2e, TheCertificateMustNameTheHost) {
  // A name the leaf does not carry, connected to the right server.
  ConnectHook toServer = [](std::string, std::uint16_t port, Util::CancelToken t) {
    // The awaitable starts only after this lambda has returned, so the policy must live longer
    // than the call; static storage sees to that.
    static FamilyPolicy both;
    // The host given to the hook is ignored, so the made-up name is never resolved and the failure
    // can only come from the certificate check.
    return HappyEyeballs::ConnectStreamAsync("127.0.0.1", port, both, std::move(t));
  };
  auto s = Servers();
  // Built directly because Client() has no parameter for the hook.
  CheckApi api(s, Agent, std::make_shared<FamilyPolicy>(), 1.0, toServer);
  auto wrong = Await(api.StartAsync(U("https://wrong-name.example:8445"), Util::CancelToken()));
  EXPECT_EQ(wrong.Error, "tls");
  // An IP literal is checked against the certificate's addresses.
  auto literal = Await(api.StartAsync(U("https://127.0.0.1:8445"), Util::CancelToken()));
  EXPECT_TRUE(literal.Ok()) << ToString(literal);
  auto v6literal = Client();
  EXPECT_TRUE(Await(v6literal->StartAsync(U("https://[::1]:8445"), Util::CancelToken())).Ok());
}

TEST_F(E2e, AnIpv4MappedAaaaAnswerIsNoIpv6Candidate) {
  // The only address of mapped.zelvra.test is ::ffff:127.0.0.1: the resolver gives it as the
  // AAAA answer and 127.0.0.1 as the A answer. Taken as IPv6, an IPv6-only policy would
  // "connect over IPv6" with IPv4 packets.
  {
    // The inner block closes the file, and so writes the line out, before the lookups below read
    // it.
    std::ofstream hosts(ZcE2e::Env("ZC_TEST_DIR") + "/etc/hosts", std::ios::app);
    hosts << "::ffff:127.0.0.1\tmapped.zelvra.test\n";
  }
  EXPECT_TRUE(Await(HappyEyeballs::ResolveAsync("mapped.zelvra.test", 6, Util::CancelToken())).empty());
  EXPECT_EQ(Await(HappyEyeballs::ResolveAsync("mapped.zelvra.test", 4, Util::CancelToken())),
            std::vector<HappyEyeballs::Address>{asio::ip::make_address("127.0.0.1")});
  auto connectedTo = []() -> asio::awaitable<std::string> {
    // Lives in the coroutine's frame, so it stays valid while the connect is suspended.
    const FamilyPolicy ipv6Only(false, true);
    auto socket = co_await HappyEyeballs::ConnectStreamAsync("mapped.zelvra.test", 8445, ipv6Only, {});
    // The address of the connected peer shows the family really used, whatever the policy asked
    // for.
    co_return socket.remote_endpoint().address().to_string();
  };
  // No IPv6 candidate: the policy's fallback tries the IPv4 address, in its own family.
  EXPECT_EQ(Await(connectedTo()), "127.0.0.1");
}

// ---- latency and load ------------------------------------------------------------------------

TEST_F(E2e, PingAndItsRefusal) {
  auto api = Client();
  EXPECT_GT(Await(api->PingAsync(U(ZcE2e::Server()), Util::CancelToken())), 0.0);
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/ping","status":429,"retry_after":1}]})");
  // A try block instead of EXPECT_THROW because the status in the exception is checked too.
  try {
    Await(api->PingAsync(U(ZcE2e::Server()), Util::CancelToken()));
    // Reached only if the ping did not throw; FAIL returns from the test and is not caught below.
    FAIL() << "no refusal";
  } catch (const LoadRefusedException& e) {
    EXPECT_EQ(e.Status, 429);
  }
}

TEST_F(E2e, PingHasItsOwnUnscaledLimit) {
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/ping","delay":5}]})");
  // The delay of 5 must exceed the ping's fixed limit. If the scale applied, the ping would wait
  // it out and return normally.
  auto api = Client(Servers(), 100.0);  // scaling would give it minutes
  EXPECT_THROW(Await(api->PingAsync(U(ZcE2e::Server()), Util::CancelToken())), Util::OperationCancelled);
}

TEST_F(E2e, DownloadAndUpload) {
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok());
  // Load requests go to the port given in the session, on the same IPv4 name that opened it.
  const std::string load = "https://v4.zelvra.test:" + std::to_string(session.Value->ProbePort) + "/";
  // Sums the sizes passed to the callback, so a piece reported twice or missed would make it
  // differ from the total.
  std::atomic<std::int64_t> progress{0};
  auto total = Await(api->LoadDownloadAsync(
      U(load), session.Value->TokenText(), [&](std::int64_t n) { progress += n; }, Util::CancelToken()));
  // 8 × 1024 × 1024 bytes.
  EXPECT_EQ(total, 8388608);
  EXPECT_EQ(progress.load(), total);

  const std::vector<std::uint8_t> payload(262144, 0x5a);
  EXPECT_EQ(Await(api->LoadUploadAsync(U(load), session.Value->TokenText(), payload, Util::CancelToken())), 262144);
  auto log = LastLog("/v1/load/" + session.Value->TokenText() + "/upload");
  // The server's own count, so the value returned by the client is confirmed from the other end.
  EXPECT_EQ(log.Int64At("body_length"), 262144);
  EXPECT_EQ(log.Find("headers")->StringAt("content-type"), "application/octet-stream");
}

TEST_F(E2e, PingsAnswerWhileDownloadsRun) {
  // Slows the downloads so that they are still running while the pings are sent.
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/load/*/download","rate":8000000}]})");
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok());
  const std::string load = "https://v4.zelvra.test:" + std::to_string(session.Value->ProbePort) + "/";
  // The spawned downloads each hold a copy of this pointer, so the client lives until the last of
  // them has finished.
  auto shared = std::shared_ptr<CheckApi>(std::move(api));
  // Captures nothing and takes its arguments by value: parameters are copied into the coroutine's
  // frame, while captures would stay in the lambda object.
  auto work = [](std::shared_ptr<CheckApi> a, std::string load, std::string token) -> asio::awaitable<int> {
    auto bytes = std::make_shared<std::atomic<std::int64_t>>(0);
    std::vector<Util::Pending<std::int64_t>> done;
    for (int i = 0; i < 2; ++i) {
      done.push_back(Util::Spawn([a, load, token, bytes] {
        return a->LoadDownloadAsync(
            U(load), token, [bytes](std::int64_t n) { *bytes += n; }, Util::CancelToken());
      }));
    }
    int pings = 0;
    for (int i = 0; i < 5; ++i) {
      co_await a->PingAsync(U(ZcE2e::Server4()), Util::CancelToken());
      ++pings;
      // Spreads the five pings over at least half a second instead of sending them in one burst.
      co_await Util::Delay(100ms, Util::CancelToken());
    }
    // Awaited after the pings; both downloads must still be complete, so neither kind of request
    // may disturb the other.
    for (auto& p : done) EXPECT_EQ(co_await p.Await(Util::CancelToken()), 8388608);
    co_return pings;
  };
  EXPECT_EQ(Await(work(shared, load, session.Value->TokenText())), 5);
}

TEST_F(E2e, ADownloadCutShortEndsEarly) {
  // The server announces 8388608 bytes and sends fewer.
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/load/*/download","mode":"short","declared":8388608}]})");
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok());
  const std::string load = "https://v4.zelvra.test:" + std::to_string(session.Value->ProbePort) + "/";
  // The empty braces pass no progress callback. A cut connection gives the bytes received so far,
  // not an exception.
  auto total = Await(api->LoadDownloadAsync(U(load), session.Value->TokenText(), {}, Util::CancelToken()));
  EXPECT_LT(total, 8388608);
  // Replaces the rules while the guard is still in scope: a refusal by status does throw, unlike
  // the short body above.
  ZcE2e::SetFaults(R"({"rules":[{"path":"/v1/load/*/download","status":503}]})");
  try {
    Await(api->LoadDownloadAsync(U(load), session.Value->TokenText(), {}, Util::CancelToken()));
    FAIL() << "no refusal";
  } catch (const LoadRefusedException& e) {
    EXPECT_EQ(e.Status, 503);
  }
}

TEST_F(E2e, AProbePortOutOfRangeFailsTheProbeCleanly) {
  // Above 65535, the highest port. Cut down to 16 bits it would become 4464 (70000 − 65536), a
  // different port.
  ZcE2e::FaultsGuard faults(R"({"probe_port":70000})");
  auto api = Client();
  auto session = Await(api->StartAsync(U(ZcE2e::Server4()), Util::CancelToken()));
  ASSERT_TRUE(session.Ok());
  // The session start passes the number on as received; the range matters first when a probe uses
  // it.
  EXPECT_EQ(session.Value->ProbePort, 70000);
  // The same default outcome as for an unknown token, with no exception thrown.
  EXPECT_EQ(Await(api->ProbeAsync(U(ZcE2e::Server4()), session.Value->TokenText(), session.Value->ProbePort, 1200,
                                  Util::CancelToken())),
            ProbeOutcome{});
}

}  // namespace
}  // namespace Halvorn::Client::Api
