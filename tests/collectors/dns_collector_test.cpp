// The DNS check's fixed choices and its reading of system-resolver failures.
#include "collectors/dns_collector.h"

#include <gtest/gtest.h>

#include <netdb.h>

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

}  // namespace
