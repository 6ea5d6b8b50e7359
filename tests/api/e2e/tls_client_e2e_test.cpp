// The TLS part of the HTTP layer against the fake check server's TLS ports: the certificate
// observer sees the chain and the problems and decides; the stage callbacks mark each new
// connection's TCP connect and TLS handshake.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/family_policy.h"
#include "api/happy_eyeballs.h"
#include "api/http_client.h"
#include "e2e/fake_server.h"
#include "util/async.h"
#include "util/event_loop.h"
#include "util/url.h"

namespace Halvorn::Client::Api {
namespace {

using ::testing::HasSubstr;

// Blocks the calling thread until the coroutine has ended, then hands back its result. A failure
// inside comes out here as the exception it was, which the EXPECT_THROW and catch blocks around
// Await depend on.
template <class T>
T Await(asio::awaitable<T> work) {
  return Util::RunSync(std::move(work));
}

// What the callbacks of Observed record and the test reads afterwards. The callbacks and the test
// share it through a shared_ptr, so it lives as long as the last of them. Checks has no lock, so
// read it only once Await has returned; the two counters are atomic.
struct Seen {
  std::vector<CertificateCheck> Checks;
  std::atomic<int> Connected{0};
  std::atomic<int> Secured{0};
};

// Settings that record each callback in `seen`. The observer answers `accept` whatever problems it
// is shown, so false refuses even a certificate with nothing wrong and true would let a bad one
// pass.
HttpClientSettings Observed(std::shared_ptr<Seen> seen, bool accept) {
  HttpClientSettings settings;
  settings.Connect = [](std::string host, std::uint16_t port, Util::CancelToken t) {
    // Static because the returned awaitable starts to run only after this lambda has returned: a
    // reference to a local policy would dangle by then.
    static FamilyPolicy both;
    return HappyEyeballs::ConnectStreamAsync(std::move(host), port, both, std::move(t));
  };
  settings.Observer = [seen, accept](const CertificateCheck& check) {
    // Recorded before the answer is given, so a refused certificate is counted in Checks too.
    seen->Checks.push_back(check);
    return accept;
  };
  settings.OnTcpConnected = [seen] { ++seen->Connected; };
  settings.OnTlsEstablished = [seen] { ++seen->Secured; };
  return settings;
}

HttpRequest Ping(const std::string& server) {
  HttpRequest request;
  request.Url = *Util::ParseHttpUrl(server + "/v1/ping");
  return request;
}

// Counts up about every 5 ms for as long as the loop is free to run it. The loop has no exit of
// its own: only an exception, such as the one for the cancelled token, ends it.
asio::awaitable<void> Tick(std::shared_ptr<std::atomic<int>> ticks, Util::CancelToken token) {
  for (;;) {
    co_await Util::Delay(std::chrono::milliseconds(5), token);
    ++*ticks;
  }
}

class TlsE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test's body from running. Outside the harness the tests
    // thus fail instead of passing unnoticed.
    if (!ZcE2e::Available()) GTEST_FAIL() << "run under tests/e2e/zc-netns-run (ctest does)";
  }
};

TEST_F(TlsE2e, TheObserverSeesTheChainOfATrustedServerAndEachStageIsMarkedOnce) {
  auto seen = std::make_shared<Seen>();
  HttpClient client(Observed(seen, true));
  // The requests go one after the other, so the second and third find the first one's connection
  // idle. A connection for each request would make the three counts below 3 instead of 1.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(Await(client.SendAsync(Ping(ZcE2e::Server4()), Util::CancelToken())).Status, 200);
  ASSERT_EQ(seen->Checks.size(), 1u);  // one connection, used again
  EXPECT_EQ(seen->Connected.load(), 1);
  EXPECT_EQ(seen->Secured.load(), 1);
  const CertificateCheck& check = seen->Checks[0];
  EXPECT_EQ(check.Problems, 0u);
  ASSERT_TRUE(check.Server.has_value());
  EXPECT_EQ(check.Server->Subject, "CN=zelvra.test, O=ZelvraCheck tests");
  EXPECT_EQ(check.Server->Issuer, "CN=ZelvraCheck Test CA, O=ZelvraCheck tests");
  // A SHA-256 digest has 32 bytes, written as two hex digits each: 64 characters.
  EXPECT_EQ(check.Server->Sha256Hex.size(), 64u);
  ASSERT_TRUE(check.Server->NotAfter.has_value());
  EXPECT_GT(*check.Server->NotAfter, std::chrono::system_clock::now());
  // The chain runs from the leaf upwards. The check is fatal because the lines below index both
  // entries.
  ASSERT_EQ(check.Chain.size(), 2u);
  EXPECT_EQ(check.Chain[0], *check.Server);
  EXPECT_EQ(check.Chain[1].Subject, "CN=ZelvraCheck Test CA, O=ZelvraCheck tests");
}

// The server is the one whose certificate has no problems in the test above, so only the
// observer's false can end this handshake. TCP was up by then, hence Connected is 1 while Secured
// stays 0.
TEST_F(TlsE2e, TheObserverRefusingEndsTheHandshake) {
  auto seen = std::make_shared<Seen>();
  HttpClient client(Observed(seen, false));
  try {
    Await(client.SendAsync(Ping(ZcE2e::Server4()), Util::CancelToken()));
    FAIL() << "the refused certificate was used";
  } catch (const HttpRequestError& e) {
    EXPECT_EQ(e.Category(), HttpFailureCategory::SecureConnection);
    EXPECT_EQ(ShortErrorCode(std::current_exception()), "tls");
  }
  EXPECT_EQ(seen->Connected.load(), 1);
  EXPECT_EQ(seen->Secured.load(), 0);
}

TEST_F(TlsE2e, TheObserverSeesEveryProblemOfAnUntrustedServer) {
  auto seen = std::make_shared<Seen>();
  HttpClient client(Observed(seen, false));
  auto url = Util::ParseHttpUrl(ZcE2e::UntrustedServer());
  ASSERT_TRUE(url);
  // Only the host changes; the port still leads to the untrusted server. With a fitting name the
  // chain is the one problem left, and the equality check below would fail if a name mismatch were
  // reported as well.
  url->Host = "v4.zelvra.test";  // a name the self-signed leaf names too
  HttpRequest request;
  request.Url = Util::WithRequestTarget(*url, "/v1/ping");
  EXPECT_THROW(Await(client.SendAsync(request, Util::CancelToken())), HttpRequestError);
  ASSERT_EQ(seen->Checks.size(), 1u);
  EXPECT_EQ(seen->Checks[0].Problems, TlsProblem::RemoteCertificateChainErrors);
  EXPECT_THAT(seen->Checks[0].Detail, HasSubstr("self-signed"));
  EXPECT_EQ(seen->Checks[0].Chain.size(), 1u);  // the leaf alone: nothing above it is known
}

TEST_F(TlsE2e, ANameTheCertificateDoesNotCarryIsANameMismatch) {
  auto seen = std::make_shared<Seen>();
  HttpClient client(Observed(seen, false));
  HttpRequest request;
  // The harness's hosts file names ::1 "ip6-loopback" too; the leaf does not carry that name.
  const auto port = *Util::ParseHttpUrl(ZcE2e::Server6())->EffectivePort();
  request.Url = *Util::ParseHttpUrl("https://ip6-loopback:" + std::to_string(port) + "/v1/ping");
  EXPECT_THROW(Await(client.SendAsync(request, Util::CancelToken())), HttpRequestError);
  ASSERT_EQ(seen->Checks.size(), 1u);
  EXPECT_EQ(seen->Checks[0].Problems, TlsProblem::RemoteCertificateNameMismatch);
}

// With no Observer set, the same two kinds of server must be told apart by the client itself: the
// trusted one answers 200, the other one fails with "tls".
TEST_F(TlsE2e, WithoutAnObserverStandardValidationDecides) {
  HttpClientSettings settings;
  settings.Connect = [](std::string host, std::uint16_t port, Util::CancelToken t) {
    static FamilyPolicy both;
    return HappyEyeballs::ConnectStreamAsync(std::move(host), port, both, std::move(t));
  };
  HttpClient client(std::move(settings));
  EXPECT_EQ(Await(client.SendAsync(Ping(ZcE2e::Server()), Util::CancelToken())).Status, 200);
  try {
    Await(client.SendAsync(Ping(ZcE2e::UntrustedServer()), Util::CancelToken()));
    FAIL();
  } catch (const HttpRequestError&) {
    EXPECT_EQ(ShortErrorCode(std::current_exception()), "tls");
  }
}

}  // namespace
}  // namespace Halvorn::Client::Api

namespace Halvorn::Client::Api {
namespace {

// The handshake's work (the observer included) runs on the compute pool: a slow observer holds
// up its own request only, while the loop goes on with everything else.
TEST_F(TlsE2e, TheHandshakeRunsOffTheLoopWhichGoesOnMeanwhile) {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  // Both start at values that fail the checks at the end, so an observer that never ran cannot
  // pass for one that ran off the loop.
  std::atomic<bool> observedOnLoop{true};
  std::atomic<int> ticksWhileObserving{-1};
  HttpClientSettings settings = Observed(std::make_shared<Seen>(), true);
  settings.Observer = [&, ticks](const CertificateCheck&) {
    observedOnLoop = Util::OnLoopThread();
    const int before = ticks->load();
    // Holds the handshake for 200 ms, room for up to about 40 ticks of 5 ms. One is enough to
    // pass, so a loaded machine does no harm; an observer on the loop's own thread would see none.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ticksWhileObserving = ticks->load() - before;
    return true;
  };
  Util::CancelSource stop;
  auto ticker = Util::Spawn(stop.Token(), [ticks](Util::CancelToken t) { return Tick(ticks, std::move(t)); });
  HttpClient client(std::move(settings));
  EXPECT_EQ(Await(client.SendAsync(Ping(ZcE2e::Server4()), Util::CancelToken())).Status, 200);
  // Cancel comes before Settle: the ticker does not end by itself, so waiting for it first would
  // never return.
  stop.Cancel();
  Util::RunSync(ticker.Settle());
  EXPECT_FALSE(observedOnLoop.load());
  EXPECT_GT(ticksWhileObserving.load(), 0) << "the loop stood still while the observer ran";
}

}  // namespace
}  // namespace Halvorn::Client::Api
