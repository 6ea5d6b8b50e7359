/*
 * Checks the site collector from its small rules up to a whole collection. The first tests feed
 * single functions with built failures, host lists and header texts and compare the codes or
 * strings that come out. The last two run the collection itself against scripted resolvers, in
 * which no lookup ever yields an address, so no connection is made. One resolver stalls until it
 * is cancelled, to show that a failure ends all running hosts and starts no new one; the other
 * holds back the first host, to show that the order of the records does not depend on the order of
 * completion.
 */
#include "collectors/sites_collector.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "api/http_error.h"
#include "api/http_exchange.h"
#include "api/tls_client.h"
#include "contract/report.h"
#include "platform/resolver.h"
#include "platform/system.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/socket_errors.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {
namespace {

using Api::HttpFailureCategory;
using C = HttpFailureCategory;

// Keeps the exact type of the exception, which the mapping to codes depends on. Passing a base
// class here would cut off the derived part.
template <class E>
std::exception_ptr Make(E e) {
  return std::make_exception_ptr(std::move(e));
}
// Builds a failure as the socket calls report it, an errno value in the system category.
std::exception_ptr Sys(int err) {
  return Make(boost::system::system_error(boost::system::error_code(err, boost::system::system_category()), "x"));
}
// For codes of other categories, such as the SSL layer, end of file or the HTTP parser.
std::exception_ptr Code(boost::system::error_code ec) { return Make(boost::system::system_error(ec, "x")); }
// Wraps a cause the way the client does. Without a cause, the category is all that is left to form
// a code from.
std::exception_ptr Request(C c, std::exception_ptr inner = nullptr) {
  return Make(Api::HttpRequestError(c, "request failed", std::move(inner)));
}

TEST(SitesFailureCode, EveryFailureOfConnectTlsAndExchangeHasItsCode) {
  // A real code of the SSL category, which has no socket meaning and therefore must not get a name
  // such as reset or timeout.
  const boost::system::error_code sslError(SSL_R_WRONG_VERSION_NUMBER, boost::asio::error::get_ssl_category());
  const struct {
    const char* Title;
    std::exception_ptr Failure;
    // How far the check had come. The same wrapped ECONNRESET is tls-reset in the tls stage and
    // http-reset in the http stage.
    const char* Stage;
    // Known socket failures get a name of their own, others the stage, a colon and a kind. The
    // name is only given inside a request failure: 10061 becomes refused there, even two request
    // failures deep, but tcp:SocketException when it arrives bare.
    const char* Code;
  } rows[] = {
      // The connect step: the last socket failure of its two attempts, wrapped by the client.
      {"refused", Request(C::Connection, Make(Api::SocketException(10061))), "tcp", "refused"},
      {"network unreachable", Request(C::Connection, Make(Api::SocketException(10051))), "tcp", "unreachable"},
      {"host unreachable", Request(C::Connection, Make(Api::SocketException(10065))), "tcp", "unreachable"},
      {"connect timed out", Request(C::Connection, Make(Api::SocketException(10060))), "tcp", "tcp-timeout"},
      {"blocked", Request(C::Connection, Make(Api::SocketException(10013))), "tcp", "tcp:blocked"},
      {"no route", Request(C::Connection, Make(Api::SocketException(10049))), "tcp", "tcp:no-route"},
      {"network down", Request(C::Connection, Make(Api::SocketException(10050))), "tcp", "tcp:networkdown"},
      {"reset while connecting", Request(C::Connection, Make(Api::SocketException(10054))), "tcp", "tcp-reset"},
      // TLS: socket failures by errno, OpenSSL's own errors, a refused certificate.
      {"reset in the handshake", Request(C::SecureConnection, Sys(ECONNRESET)), "tls", "tls-reset"},
      {"broken pipe in the handshake", Request(C::SecureConnection, Sys(EPIPE)), "tls", "tls:shutdown"},
      {"certificate refused", Request(C::SecureConnection, Make(Api::TlsAuthenticationError("x"))), "tls",
       "tls:handshake-failed"},
      {"not TLS at all", Request(C::SecureConnection, Code(sslError)), "tls", "tls:SecureConnectionError"},
      {"closed in the handshake", Request(C::SecureConnection, Code(boost::asio::error::eof)), "tls",
       "tls:SecureConnectionError"},
      {"no session", Request(C::SecureConnection), "tls", "tls:SecureConnectionError"},
      // The exchange.
      {"reset after the request", Request(C::Other, Sys(ECONNRESET)), "http", "http-reset"},
      {"timed out reading", Request(C::Other, Sys(ETIMEDOUT)), "http", "http-timeout"},
      {"answer cut short", Make(Api::ResponseEndedError()), "http", "http:ResponseEnded"},
      {"headers without end", Request(C::ConfigurationLimitExceeded, Code(boost::beast::http::error::header_limit)),
       "http", "http:ConfigurationLimitExceeded"},
      {"broken status line", Request(C::Protocol, Code(boost::beast::http::error::bad_status)), "http",
       "http:HttpProtocolError"},
      {"another HTTP version", Request(C::InvalidResponse, Code(boost::beast::http::error::bad_version)), "http",
       "http:InvalidResponse"},
      {"closed before any answer", Request(C::Other), "http", "http:Unknown"},
      {"a failure of the SSL layer while reading", Request(C::Other, Code(sslError)), "http", "http:Unknown"},
      {"nested request failures", Request(C::Other, Request(C::Connection, Make(Api::SocketException(10061)))), "tcp",
       "refused"},
      {"no name", Request(C::NameResolution), "tcp", "tcp:NameResolutionError"},
      // Failures that reach the check directly, outside a request failure: by their kind.
      {"a bare socket error", Make(Api::SocketException(10061)), "tcp", "tcp:SocketException"},
      {"a bare refused certificate", Make(Api::TlsAuthenticationError("x")), "tls", "tls:AuthenticationException"},
      {"a bare input/output error", Code(sslError), "http", "http:IOException"},
      {"a bare socket failure by errno", Sys(ECONNRESET), "http", "http:SocketException"},
  };
  // Adds the row's title to a mismatch, since several rows expect the same code.
  for (const auto& row : rows) EXPECT_EQ(SitesCollector::FailureCode(row.Failure, row.Stage), row.Code) << row.Title;
}

TEST(SitesFailureCode, EveryRequestCategoryHasItsName) {
  const std::pair<C, const char*> rows[] = {
      {C::Other, "Unknown"},
      {C::NameResolution, "NameResolutionError"},
      {C::Connection, "ConnectionError"},
      {C::SecureConnection, "SecureConnectionError"},
      {C::Protocol, "HttpProtocolError"},
      {C::InvalidResponse, "InvalidResponse"},
      {C::ResponseEnded, "ResponseEnded"},
      {C::ConfigurationLimitExceeded, "ConfigurationLimitExceeded"},
  };
  for (const auto& [category, name] : rows) {
    EXPECT_EQ(Api::CategoryName(category), name);
    // None of these has a cause, so the code is formed from stage and category name alone, even
    // for Connection, which gives http:ConnectionError here.
    EXPECT_EQ(SitesCollector::FailureCode(Request(category), "http"), std::string("http:") + name);
  }
}

TEST(SitesResolution, ResolverFailuresHaveTheirCodes) {
  // Three frequent outcomes have plain names; the other two checked here carry the dns: prefix.
  EXPECT_EQ(SitesCollector::ResolutionCode(11001), "nxdomain");
  EXPECT_EQ(SitesCollector::ResolutionCode(11002), "servfail");
  EXPECT_EQ(SitesCollector::ResolutionCode(11004), "no-address");
  EXPECT_EQ(SitesCollector::ResolutionCode(11003), "dns:norecovery");
  EXPECT_EQ(SitesCollector::ResolutionCode(10047), "dns:no-route");
}

TEST(SitesResolution, HasValueEqualityAndATextForm) {
  SitesCollector::Resolution a;
  a.Addresses = {boost::asio::ip::make_address("192.0.2.1"), boost::asio::ip::make_address("2001:db8::1")};
  a.Ms = 12.5;
  // Starts as a full copy, so the change of one field below is the only thing that can make the
  // two unequal.
  SitesCollector::Resolution b = a;
  EXPECT_EQ(a, b);
  b.Error = "nxdomain";
  EXPECT_NE(a, b);
  // The empty error leaves two spaces before the brace. Numbers are written in their shortest
  // form, 12.5 and 0.
  EXPECT_EQ(ToString(a), "Resolution { Addresses = [192.0.2.1, 2001:db8::1], Ms = 12.5, Error =  }");
  EXPECT_EQ(ToString(SitesCollector::Resolution{{}, 0, "dns-timeout"}),
            "Resolution { Addresses = [], Ms = 0, Error = dns-timeout }");
}

TEST(SitesWorkList, NamedSitesFirstThenTheBuiltInOnesOnce) {
  const auto& builtIn = SitesCollector::BuiltInSites();
  ASSERT_EQ(builtIn.size(), 19u);
  // A set drops duplicates, so a host listed twice would leave fewer than 19.
  EXPECT_EQ(std::set<std::string>(builtIn.begin(), builtIn.end()).size(), 19u);

  const auto plain = SitesCollector::WorkList({});
  ASSERT_EQ(plain.size(), 19u);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Without named sites the list is the built-in one in its own order, each entry marked as
    // common.
    EXPECT_EQ(plain[i].first, builtIn[i]);
    EXPECT_TRUE(plain[i].second);
  }

  // A built-in host in other letters, to show that the comparison ignores case.
  const std::string upper = Util::AsciiUpper(builtIn[3]);
  const auto named = SitesCollector::WorkList({"b.example", upper, "a.example"});
  // 3 named and 19 built-in hosts make 22, less the one that is in both: 21.
  ASSERT_EQ(named.size(), 21u);
  EXPECT_EQ(named[0], std::make_pair(std::string("b.example"), false));
  EXPECT_EQ(named[1], std::make_pair(upper, false));  // as given, once, not common
  EXPECT_EQ(named[2], std::make_pair(std::string("a.example"), false));
  for (std::size_t i = 3; i < named.size(); ++i) {
    EXPECT_TRUE(named[i].second);
    // The built-in spelling must be gone from the rest, or the host would be checked twice.
    EXPECT_FALSE(Util::EqualsIgnoreAsciiCase(named[i].first, upper));
  }
}

TEST(SitesTexts, TruncateCutsOnCharacterBoundaries) {
  // Missing, empty and blank texts all come out as no value, so a reader has one case to handle
  // instead of three.
  EXPECT_EQ(SitesCollector::Truncate(std::nullopt), std::nullopt);
  EXPECT_EQ(SitesCollector::Truncate(""), std::nullopt);
  EXPECT_EQ(SitesCollector::Truncate(" \t "), std::nullopt);
  EXPECT_EQ(SitesCollector::Truncate("nginx"), "nginx");
  EXPECT_EQ(SitesCollector::Truncate(std::string(300, 'a')), std::string(300, 'a'));
  // The limit is 300 characters: 300 pass untouched, the 301st is cut.
  EXPECT_EQ(SitesCollector::Truncate(std::string(301, 'a')), std::string(300, 'a'));
  // 299 ASCII characters and then two-byte ones: the 300th character is kept whole.
  const std::string mixed = std::string(299, 'a') + "\xc3\xa9\xc3\xa9";
  // The input has 301 characters in 303 bytes and the result 300 characters in 301 bytes. Counting
  // bytes would have cut through the middle of a character.
  EXPECT_EQ(SitesCollector::Truncate(mixed), std::string(299, 'a') + "\xc3\xa9");
  // Bytes that are no UTF-8 are replaced, never passed on.
  EXPECT_TRUE(Util::IsValidUtf8(*SitesCollector::Truncate("a\xff")));
}

TEST(SitesTexts, ServerHeaderKeepsItsProductTokens) {
  EXPECT_EQ(SitesCollector::ServerProducts("nginx/1.22.1"), "nginx/1.22.1");
  // Runs of spaces become one, and a comment in parentheses stays part of the list.
  EXPECT_EQ(SitesCollector::ServerProducts("Apache/2.4  (Debian)  mod_x/1"), "Apache/2.4 (Debian) mod_x/1");
  EXPECT_EQ(SitesCollector::ServerProducts("  gws "), "gws");
  EXPECT_EQ(SitesCollector::ServerProducts("      "), std::nullopt);
  EXPECT_EQ(SitesCollector::ServerProducts(""), std::nullopt);
  // A second slash breaks the form of product and version, and then the whole header is dropped,
  // not just the bad part.
  EXPECT_EQ(SitesCollector::ServerProducts("a/b/c"), std::nullopt);  // no product list
  // A valid but long header is cut to the same 300 characters as other texts.
  EXPECT_EQ(SitesCollector::ServerProducts(std::string(400, 's')), std::string(300, 's'));
}

TEST(TlsProblems, FlagNamesInAscendingOrderJoinedByPlus) {
  using namespace Api::TlsProblem;
  // No problem gives an empty string, not a word for none.
  EXPECT_EQ(Api::TlsProblemNames(0), "");
  EXPECT_EQ(Api::TlsProblemNames(RemoteCertificateNameMismatch), "RemoteCertificateNameMismatch");
  EXPECT_EQ(Api::TlsProblemNames(RemoteCertificateChainErrors | RemoteCertificateNameMismatch),
            "RemoteCertificateNameMismatch+RemoteCertificateChainErrors");
  // 7 sets the three lowest bits, so all three names appear, lowest bit first.
  EXPECT_EQ(Api::TlsProblemNames(7),
            "RemoteCertificateNotAvailable+RemoteCertificateNameMismatch+RemoteCertificateChainErrors");
}

// ---- the collection over many hosts ----------------------------------------------------------

// Named sites first, built-in ones after: 31 hosts in all, more than there are places.
std::vector<std::string> ManyNamed(std::size_t stalling, const std::string& last) {
  // The host given as last stands behind all the stalling ones, so by the time it starts, those
  // before it have their places.
  std::vector<std::string> named;
  for (std::size_t i = 1; i <= stalling; ++i) named.push_back("stall-" + std::to_string(i) + ".sites.test");
  named.push_back(last);
  return named;
}

// A resolver whose lookups end only by cancellation, except the failing host's, which throws
// what no check records. The lookups run on the loop; the test reads the record afterwards.
struct StallingResolver final : Platform::Resolver {
  // Set before the collection starts and only read afterwards, so it needs no lock.
  std::string Failing;
  // Mutable so that the const Hosts() can take it.
  mutable std::mutex Mutex;
  std::vector<std::string> Asked;  // hosts, once per family
  // Raised by the lookups and polled by the test thread, hence atomic.
  std::atomic<int> Cancelled{0};

  asio::awaitable<Platform::LookupResult> ResolveAsync(std::string host, int, Util::CancelToken cancel) override {
    {
      // The inner block frees the lock before the coroutine suspends. Held across the wait, it
      // would block the other lookups and the test's own reading.
      std::lock_guard lock(Mutex);
      Asked.push_back(host);
    }
    // An ordinary lookup failure is returned as a value and becomes a record. This exception is of
    // another kind, so it has to end the collection.
    if (host == Failing) throw std::logic_error("the resolver broke");
    // Nobody sets this event, so the wait can end only through the token.
    const Util::Event never;
    co_await never.Wait(cancel);
    // Counted after the wait, so the number shows lookups that really saw the cancellation and not
    // merely those that were started.
    ++Cancelled;
    throw Util::OperationCancelled();
  }
  std::vector<std::string> Hosts() const {
    std::lock_guard lock(Mutex);
    return Asked;
  }
};

// Provides just a resolver and a clock. That is enough here, because no host gets an address to
// connect to.
std::shared_ptr<Platform::System> SystemWith(std::shared_ptr<Platform::Resolver> resolver) {
  auto system = std::make_shared<Platform::System>();
  system->Lookup = std::move(resolver);
  system->Time = std::make_shared<ZcTest::VirtualClock>();  // never advanced: no limit passes
  return system;
}

TEST(SitesCollection, TheFirstFailureEndsEveryHostAndStartsNoOther) {
  auto resolver = std::make_shared<StallingResolver>();
  // Must be set before the collection starts, since the lookups read it.
  resolver->Failing = "boom.sites.test";
  // Eleven stalling hosts and the failing one fill the twelve places; the rest wait for one.
  const auto named = ManyNamed(SitesCollector::Places - 1, resolver->Failing);
  Util::CancelSource guard;  // ends a collection that the failure did not end
  // Runs on its own thread so that the test can give up waiting. Being declared after the guard
  // and the host list, the future is destroyed first, and its destructor waits for the task that
  // still refers to them.
  auto run = std::async(std::launch::async, [&] {
    return Util::RunSync(
        SitesCollector::CollectAsync(SystemWith(resolver), named, true, "ZelvraCheck/1.0", guard.Token()));
  });
  // The answer is kept before the guard cancels anything; asked later, it could not tell an end by
  // failure from an end by the guard.
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  guard.Cancel();
  EXPECT_TRUE(ended) << "the stalled hosts held the collection after the failure";
  // Also shows which error arrives: the resolver's own, not the cancellation it set off in the
  // other hosts.
  EXPECT_THROW(run.get(), std::logic_error);

  const auto work = SitesCollector::WorkList(named);
  std::set<std::string> firstTwelve;
  // The work list starts with the twelve named hosts, so this set holds exactly those and none of
  // the 19 built-in ones.
  for (std::size_t i = 0; i < SitesCollector::Places; ++i) firstTwelve.insert(work[i].first);
  const auto asked = resolver->Hosts();
  // Works in both directions: each of the twelve was asked and no thirteenth was. The set merges
  // the lookups of a host's two address families.
  EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()), firstTwelve)
      << "no host beyond the twelve places may start once the collection has failed";
  // Counts lookups and not hosts, because a host can appear once per family and each of its
  // lookups has to be cancelled.
  const auto stalls = std::count_if(asked.begin(), asked.end(), [&](const auto& h) { return h != resolver->Failing; });
  // Polled, as the collection may have returned before the last lookup has raised the counter.
  EXPECT_TRUE(ZcTest::Eventually([&] { return resolver->Cancelled == stalls; }))
      << resolver->Cancelled << " of " << stalls << " stalled lookups saw the cancellation";
}

// Every lookup fails as "no such name" at once, except the first host's IPv4 one, which answers
// only after the second host has been asked: the records still come in work-list order.
struct OutOfOrderResolver final : Platform::Resolver {
  // Ties the two hosts together: the first one's IPv4 lookup cannot finish until a lookup of the
  // second has begun.
  Util::Event SecondAsked;
  mutable std::mutex Mutex;
  // Hosts in the order their lookups finish, not the order they were asked.
  std::vector<std::string> Answered;

  asio::awaitable<Platform::LookupResult> ResolveAsync(std::string host, int family,
                                                       Util::CancelToken cancel) override {
    // Comes before the wait below, so the second host releases the first as soon as it is asked
    // and waits for nothing itself.
    if (host == "second.sites.test") SecondAsked.Set();
    // One waiter only: an event wakes one coroutine.
    if (host == "first.sites.test" && family == 4 && !co_await SecondAsked.Wait(cancel))
      throw Util::OperationCancelled();
    {
      // Taken only after the wait, so the held-back host is recorded late and does not hold the
      // lock while suspended.
      std::lock_guard lock(Mutex);
      Answered.push_back(host);
    }
    Platform::LookupResult out;
    // A failure returned as a value is an ordinary outcome: it ends this host with the code
    // nxdomain, and the others go on.
    out.Failure = Platform::LookupFailure{Util::SocketCode::HostNotFound, 0};
    co_return out;
  }
};

TEST(SitesCollection, RecordsComeInWorkListOrderWhateverOrderTheHostsEnd) {
  auto resolver = std::make_shared<OutOfOrderResolver>();
  const std::vector<std::string> named{"first.sites.test", "second.sites.test"};
  const auto records =
      Util::RunSync(SitesCollector::CollectAsync(SystemWith(resolver), named, true, "ZelvraCheck/1.0", {}));
  const auto& answered = resolver->Answered;
  // Searches from the back, so it finds the last answer of the host, after which its lookups are
  // done.
  const auto first = std::find(answered.rbegin(), answered.rend(), "first.sites.test");  // its last answer
  const auto second = std::find(answered.rbegin(), answered.rend(), "second.sites.test");
  // Needed before the comparison: a host that was not found would sit at the end and compare as
  // greater, which would pass for the wrong reason.
  ASSERT_NE(second, answered.rend());
  // In reverse order a greater position means an earlier answer. With first, second, second, first
  // the search finds the first host at 0 and the second at 1, as wanted.
  EXPECT_GT(second, first) << "the first host was meant to end after the second";

  const auto work = SitesCollector::WorkList(named);
  // 2 named and 19 built-in hosts give 21 records. A fatal check, because the loop below uses the
  // same index for both lists.
  ASSERT_EQ(records.size(), work.size());  // one record per host without an address
  for (std::size_t i = 0; i < work.size(); ++i) {
    SCOPED_TRACE(work[i].first);
    EXPECT_EQ(records[i].Host, work[i].first);
    // The flag follows the work list: false for the two named hosts, true for the built-in ones.
    EXPECT_EQ(records[i].Common, work[i].second);
    EXPECT_EQ(records[i].Error, "nxdomain");
  }
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
