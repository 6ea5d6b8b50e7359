// The DNS check's fixed choices and its reading of system-resolver failures.
#include "collectors/dns_collector.h"

#include <gtest/gtest.h>

#include <netdb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <future>
#include <map>
#include <stdexcept>

#include "collectors/fake_platform.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/socket_errors.h"

namespace {

using Halvorn::Client::Collectors::DnsCollector;
namespace Code = Halvorn::Client::Util::SocketCode;

TEST(DnsCollector, WellKnownNames) {
  const std::vector<std::string> two{"www.wikipedia.org", "www.google.com"};
  // A reserved ".example" maker's domain (the build's default) is left out: no resolver answers it.
  for (const char* reserved : {"zelvra.example", "ZELVRA.EXAMPLE.", "example", "", "a.b.example"})
    EXPECT_EQ(DnsCollector::WellKnownNamesFor(reserved), two) << reserved;
  EXPECT_EQ(DnsCollector::WellKnownNamesFor("zelvra.net"),
            (std::vector<std::string>{"www.wikipedia.org", "www.google.com", "zelvra.net"}));
  EXPECT_EQ(DnsCollector::WellKnownNamesFor("example.com").size(), 3u);
  EXPECT_EQ(DnsCollector::WellKnownNamesFor("myexample").size(), 3u);
  // The control name is the first, and the test name is a real public one.
  EXPECT_EQ(DnsCollector::WellKnownNames().front(), "www.wikipedia.org");
  EXPECT_EQ(DnsCollector::DnssecTestName(), "dnssec-failed.org");
}

TEST(DnsCollector, SystemFailureTable) {
  const std::pair<int, DnsCollector::SystemFailure> cases[] = {
      {Code::HostNotFound, {"NXDOMAIN", true}},
      {Code::TryAgain, {"SERVFAIL", false}},
      {Code::NoData, {"NOERROR", true}},
      {Code::NoRecovery, {"norecovery", false}},
      {Code::ConnectionRefused, {"refused", false}},
      {Code::NetworkUnreachable, {"unreachable", false}},
      {Code::AddressFamilyNotSupported, {"no-route", false}},
      {-5, {"-5", false}},
  };
  for (const auto& [code, expected] : cases) EXPECT_EQ(DnsCollector::MapSystemFailure(code), expected) << code;
}

TEST(DnsCollector, ResolverErrorsMapIntoTheTable) {
  // getaddrinfo's errors as the lookup sees them.
  EXPECT_EQ(DnsCollector::MapSystemFailure(*Halvorn::Client::Util::PortableCodeFromAddrinfo(EAI_NONAME)).Rcode,
            "NXDOMAIN");
  EXPECT_EQ(DnsCollector::MapSystemFailure(*Halvorn::Client::Util::PortableCodeFromAddrinfo(EAI_AGAIN)).Rcode,
            "SERVFAIL");
#ifdef EAI_NODATA
  EXPECT_EQ(DnsCollector::MapSystemFailure(*Halvorn::Client::Util::PortableCodeFromAddrinfo(EAI_NODATA)).Rcode,
            "NOERROR");
#endif
  EXPECT_EQ(DnsCollector::MapSystemFailure(*Halvorn::Client::Util::PortableCodeFromAddrinfo(EAI_FAIL)).Rcode,
            "norecovery");
}

// The system lookups through the bundle's resolver: each of its outcomes as the report records it.
TEST(DnsCollector, SystemLookupsGoThroughTheBundlesResolver) {
  namespace P = Halvorn::Client::Platform;
  auto resolver = std::make_shared<ZcFake::Resolver>();
  resolver->Names = {{"both.test", {"192.0.2.1", "2001:db8::1", "192.0.2.2"}}, {"v4only.test", {"192.0.2.3"}}};
  resolver->Failures = {{"busy.test", P::LookupFailure{Code::TryAgain, EAI_AGAIN}},
                        {"refused.test", P::LookupFailure{Code::ConnectionRefused, ECONNREFUSED}},
                        {"odd.test", P::LookupFailure{std::nullopt, -3}}};  // no portable code: its own number
  auto system = std::make_shared<P::System>();
  system->Lookup = resolver;
  const std::string overlong(256, 'a');
  const std::vector<std::string> sites{"both.test", "v4only.test", "missing.test", "busy.test",
                                       "refused.test", "odd.test", overlong};
  const auto outcome = Halvorn::Client::Util::RunSync(
      DnsCollector::CollectAsync(system, {}, std::nullopt, "zone.test", sites, {}));

  struct Expected {
    bool Ok;
    std::string Rcode, Answers;
  };
  const std::map<std::pair<std::string, std::string>, Expected> cases{
      {{"both.test", "A"}, {true, "NOERROR", "192.0.2.1 192.0.2.2"}},
      {{"both.test", "AAAA"}, {true, "NOERROR", "2001:db8::1"}},
      {{"v4only.test", "AAAA"}, {true, "NOERROR", ""}},  // no data
      {{"missing.test", "A"}, {true, "NXDOMAIN", ""}},
      {{"busy.test", "A"}, {false, "SERVFAIL", ""}},
      {{"refused.test", "AAAA"}, {false, "refused", ""}},
      {{"odd.test", "A"}, {false, "-3", ""}},
      {{overlong, "A"}, {false, "invalid-name", ""}},
  };
  std::size_t seen = 0;
  for (const auto& l : outcome.Lookups) {
    EXPECT_EQ(l.Server, "system");
    auto it = cases.find({*l.Name, *l.Type});
    if (it == cases.end()) continue;
    ++seen;
    SCOPED_TRACE(*l.Name + " " + *l.Type);
    std::string answers;
    for (const std::string& a : Halvorn::Contracts::Present(l.Answers)) answers += (answers.empty() ? "" : " ") + a;
    EXPECT_EQ(l.Ok, it->second.Ok);
    EXPECT_EQ(l.Rcode, it->second.Rcode);
    EXPECT_EQ(answers, it->second.Answers);
  }
  EXPECT_EQ(seen, cases.size());
  // Every name went to the fake in both families, except the one the resolver would refuse.
  const auto asked = resolver->Lookups();
  for (const auto& name : sites)
    for (const char* family : {"/4", "/6"})
      EXPECT_EQ(std::count(asked.begin(), asked.end(), name + family), name == overlong ? 0 : 1) << name << family;
  // The DNSSEC probe asked too; with no answer for its test name it stays unknown.
  EXPECT_EQ(std::count(asked.begin(), asked.end(), DnsCollector::DnssecTestName() + "/4"), 1);
  EXPECT_FALSE(outcome.Dnssec.has_value());
}

// A system resolver whose lookups end only by cancellation.
struct StallingResolver final : Halvorn::Client::Platform::Resolver {
  std::atomic<int> Asked{0};
  std::atomic<int> Cancelled{0};
  asio::awaitable<Halvorn::Client::Platform::LookupResult> ResolveAsync(
      std::string, int, Halvorn::Client::Util::CancelToken cancel) override {
    ++Asked;
    const Halvorn::Client::Util::Event never;
    co_await never.Wait(cancel);
    ++Cancelled;
    throw Halvorn::Client::Util::OperationCancelled();
  }
};

// A failure of one lookup at a server (here: no source for query ids) fails the check with
// that error at once: the system lookups started with it, which would otherwise wait out
// limits that never pass here, are cancelled rather than awaited.
TEST(DnsCollector, TheFirstFailureEndsTheStalledLookups) {
  namespace P = Halvorn::Client::Platform;
  namespace U = Halvorn::Client::Util;
  auto resolver = std::make_shared<StallingResolver>();
  auto system = std::make_shared<P::System>();
  system->Lookup = resolver;
  system->Time = std::make_shared<ZcTest::VirtualClock>();  // never advanced
  const std::vector<asio::ip::address> servers{asio::ip::make_address("127.0.0.1")};
  U::CancelSource guard;  // ends a check that the failure did not end
  auto run = std::async(std::launch::async, [&] {
    return U::RunSync(DnsCollector::CollectAsync(system, servers, std::nullopt, "zone.test", {}, guard.Token()));
  });
  const bool ended = run.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  guard.Cancel();
  EXPECT_TRUE(ended) << "the stalled system lookups held the check after the failure";
  EXPECT_THROW(run.get(), std::runtime_error);
  EXPECT_GT(resolver->Asked, 0);
  EXPECT_TRUE(ZcTest::Eventually([&] { return resolver->Cancelled == resolver->Asked; }))
      << resolver->Cancelled << " of " << resolver->Asked << " stalled lookups saw the cancellation";
}

}  // namespace
