// The website checks against real TLS servers: nginx and scripted peers on port 443 of their own
// loopback addresses, in a namespace of their own (site_peers.sh under zc-netns-run).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/step_verdicts.h"
#include "collectors/local_settings.h"
#include "collectors/sites_collector.h"
#include "contract/json.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {
namespace {

using Contracts::SiteCheck;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string Agent = "Mozilla/5.0 (compatible; ZelvraCheck/1.0)";
const std::string TestCaSubject = "CN=ZelvraCheck Test CA, O=ZelvraCheck tests";

bool InPeerNamespace() { return std::getenv("ZC_SITES_CA_SHA256") != nullptr; }

std::vector<SiteCheck> Collect(std::vector<std::string> sites, bool tryIpv6, Util::CancelToken cancel = {}) {
  auto system = Platform::MakeSystem();
  Util::RunSync(TrustStore::LoadAsync(system, Util::CancelToken()));
  return Util::RunSync(SitesCollector::CollectAsync(system, std::move(sites), tryIpv6, Agent, cancel));
}

const SiteCheck* Find(const std::vector<SiteCheck>& all, const std::string& host, std::optional<int> version) {
  for (const auto& s : all)
    if (s.Host && *s.Host == host && s.IpVersion == version) return &s;
  return nullptr;
}

// One named site and what its record holds. Empty texts mean "absent".
struct Expected {
  std::string Host;
  std::optional<int> Version;
  bool Ok;
  std::string Stage;
  std::optional<int> Status;
  std::string Error;
  bool Connect, Tls, Http;  // which stage timings are present
  std::string Subject;      // CertificateSubject
  bool Root;                // CertificateRoot and the private-root verdict filled from the test CA
  std::string Server;       // ServerHeader
  std::string Location;
};

const std::vector<Expected>& Table() {
  static const std::vector<Expected> rows = {
      {"good.sites.test", 4, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", ""},
      {"dual.sites.test", 4, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", ""},
      {"dual.sites.test", 6, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", ""},
      {"redirect.sites.test", 4, true, "http", 301, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", "https://elsewhere.test/moved"},
      {"head405.sites.test", 4, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", ""},
      {"notfound.sites.test", 4, true, "http", 404, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", ""},
      {"broken.sites.test", 4, true, "http", 500, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "nginx/", ""},
      {"closing.sites.test", 4, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites", true,
       "closer/1", ""},
      {"mismatch.sites.test",
       4,
       false,
       "tcp",
       {},
       "tls:RemoteCertificateNameMismatch",
       true,
       false,
       false,
       "CN=elsewhere.test, O=ZelvraCheck sites",
       true,
       "",
       ""},
      {"expired.sites.test",
       4,
       false,
       "tcp",
       {},
       "tls:RemoteCertificateChainErrors",
       true,
       false,
       false,
       "CN=expired.sites.test, O=ZelvraCheck sites",
       true,
       "",
       ""},
      {"untrusted.sites.test",
       4,
       false,
       "tcp",
       {},
       "tls:RemoteCertificateChainErrors",
       true,
       false,
       false,
       "CN=untrusted.sites.test, O=ZelvraCheck sites",
       false,
       "",
       ""},
      {"incomplete.sites.test",
       4,
       false,
       "tcp",
       {},
       "tls:RemoteCertificateChainErrors",
       true,
       false,
       false,
       "CN=incomplete.sites.test, O=ZelvraCheck sites",
       false,
       "",
       ""},
      {"refused.sites.test", 4, false, "dns", {}, "refused", false, false, false, "", false, "", ""},
      {"stall.sites.test", 4, false, "tcp", {}, "tls-timeout", true, false, false, "", false, "", ""},
      {"longserver.sites.test", 4, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites",
       true, std::string(300, 's'), ""},
      {"blankserver.sites.test", 4, true, "http", 200, "", true, true, true, "CN=*.sites.test, O=ZelvraCheck sites",
       true, "", ""},
      {"endless.sites.test",
       4,
       false,
       "tls",
       {},
       "http:ConfigurationLimitExceeded",
       true,
       true,
       false,
       "CN=*.sites.test, O=ZelvraCheck sites",
       true,
       "",
       ""},
      {"missing.sites.test", {}, false, "", {}, "nxdomain", false, false, false, "", false, "", ""},
  };
  return rows;
}

std::vector<std::string> NamedSites() {
  std::vector<std::string> hosts;
  for (const auto& row : Table())
    if (hosts.empty() || hosts.back() != row.Host) hosts.push_back(row.Host);
  return hosts;
}

class SitesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InPeerNamespace()) GTEST_FAIL() << "run under zc-netns-run with site_peers.sh (ctest does)";
  }
};

TEST_F(SitesE2e, EachSiteGivesItsRecord) {
  const auto started = std::chrono::steady_clock::now();
  const auto all = Collect(NamedSites(), true);
  const auto took = std::chrono::steady_clock::now() - started;
  if (std::getenv("ZC_SITES_DUMP"))
    for (const auto& s : all) std::printf("%s\n", Contracts::WriteCompact(s).c_str());
  // The test CA is trusted through SSL_CERT_FILE alone: a root outside the packaged set.
  const std::optional<bool> privateRoot = TrustStore::IsPrivateRoot(std::getenv("ZC_SITES_CA_SHA256"), true);
  ASSERT_EQ(privateRoot, true) << "the packaged roots (/usr/share/ca-certificates/mozilla) did not load";

  for (const auto& row : Table()) {
    SCOPED_TRACE(row.Host + " IPv" + (row.Version ? std::to_string(*row.Version) : std::string("-")));
    const SiteCheck* s = Find(all, row.Host, row.Version);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->ObservedBy, "app");
    EXPECT_FALSE(s->Common);
    EXPECT_EQ(s->Ok, row.Ok);
    EXPECT_EQ(s->StageReached.value_or(""), row.Stage);
    EXPECT_EQ(s->HttpStatus, row.Status);
    EXPECT_EQ(s->Error.value_or(""), row.Error);
    EXPECT_EQ(s->ConnectMs.has_value(), row.Connect);
    EXPECT_EQ(s->TlsMs.has_value(), row.Tls);
    EXPECT_EQ(s->HttpMs.has_value(), row.Http);
    ASSERT_TRUE(s->DnsMs.has_value());
    ASSERT_TRUE(s->TotalMs.has_value());
    EXPECT_GE(*s->TotalMs, *s->DnsMs);
    if (row.Connect) {
      EXPECT_GE(*s->TotalMs, *s->DnsMs + *s->ConnectMs - 0.1);
    }
    EXPECT_EQ(s->CertificateSubject.value_or(""), row.Subject);
    if (!row.Subject.empty()) {
      EXPECT_THAT(s->CertificateIssuer.value_or(""), HasSubstr("O="));
      ASSERT_TRUE(s->CertificateExpiresUtc.has_value());
      EXPECT_EQ(s->CertificateExpiresUtc->OffsetMinutes(), 0);
    }
    if (row.Root) {
      EXPECT_EQ(s->CertificateRoot.value_or(""), TestCaSubject);
      EXPECT_EQ(s->CertificateIssuer.value_or(""), TestCaSubject);
      EXPECT_EQ(s->CertificatePrivateRoot, privateRoot);
    }
    if (row.Server.empty())
      EXPECT_FALSE(s->ServerHeader.has_value()) << *s->ServerHeader;
    else
      EXPECT_THAT(s->ServerHeader.value_or(""), StartsWith(row.Server));
    EXPECT_EQ(s->Location.value_or(""), row.Location);
    if (row.Version) {
      EXPECT_FALSE(s->Addresses->empty());
      if (row.Connect) {
        EXPECT_EQ(s->ConnectedAddress.value_or(""), s->Addresses->front());
      }
    }
  }

  // A good site: its address, its certificate's expiry in the future.
  const SiteCheck* good = Find(all, "good.sites.test", 4);
  EXPECT_EQ(good->ConnectedAddress, "127.0.0.11");
  EXPECT_GT(good->CertificateExpiresUtc->ToTimePoint(), std::chrono::system_clock::now());
  EXPECT_EQ(Find(all, "dual.sites.test", 6)->ConnectedAddress, "fd00::11");
  // Expired: the not-after date is the one the CA wrote.
  EXPECT_EQ(Find(all, "expired.sites.test", 4)->CertificateExpiresUtc->Format(), "2020-02-01T00:00:00+00:00");
  // Untrusted: the chain the server sent ends in a self-signed root nobody trusts, a private root.
  EXPECT_EQ(Find(all, "untrusted.sites.test", 4)->CertificateRoot, "CN=Rogue Test CA, O=Nobody");
  EXPECT_EQ(Find(all, "untrusted.sites.test", 4)->CertificatePrivateRoot, true);
  // Incomplete: the chain stops at an intermediate; it is named, but no root was seen.
  EXPECT_EQ(Find(all, "incomplete.sites.test", 4)->CertificateRoot, "CN=Hidden Test Intermediate, O=Nobody");
  EXPECT_EQ(Find(all, "incomplete.sites.test", 4)->CertificatePrivateRoot, std::nullopt);
  // Refused on the first two addresses; the third, which would answer, is never tried.
  const SiteCheck* refused = Find(all, "refused.sites.test", 4);
  ASSERT_EQ(refused->Addresses->size(), 3u);
  EXPECT_EQ(refused->Addresses->at(2), "127.0.0.11");
  EXPECT_FALSE(refused->ConnectedAddress.has_value());
  // The site that never speaks TLS uses up its 10 s, and only those.
  const SiteCheck* stall = Find(all, "stall.sites.test", 4);
  EXPECT_GE(*stall->TotalMs, 9900.0);
  EXPECT_LT(*stall->TotalMs, 20000.0);
  // Not found: one record, no family, the lookup's time is the whole time.
  const SiteCheck* missing = Find(all, "missing.sites.test", std::nullopt);
  EXPECT_EQ(missing->DnsMs, missing->TotalMs);
  EXPECT_TRUE(missing->Addresses->empty());

  // Named sites first, in order (IPv4 before IPv6), then the 19 built-in ones, all common.
  ASSERT_EQ(all.size(), Table().size() + 19);
  for (std::size_t i = 0; i < Table().size(); ++i) {
    EXPECT_EQ(all[i].Host, Table()[i].Host);
    EXPECT_EQ(all[i].IpVersion, Table()[i].Version);
  }
  for (std::size_t i = Table().size(); i < all.size(); ++i) {
    EXPECT_EQ(all[i].Host, SitesCollector::BuiltInSites()[i - Table().size()]);
    EXPECT_TRUE(all[i].Common);
    EXPECT_EQ(all[i].Error, "nxdomain");  // the namespace knows none of them
  }
  // Twelve at a time: the slow site holds one place, the rest pass beside it.
  EXPECT_LT(took, std::chrono::seconds(30));

  // The step's verdict over these records.
  const auto verdict = Verdicts::WebsitesVerdict(all);
  EXPECT_EQ(verdict.Status, StepStatus::Fail);
  EXPECT_THAT(verdict.Detail, StartsWith("9 of 36 reachable; failing: mismatch.sites.test"));
}

TEST_F(SitesE2e, CertificateExpiryBeyond2262IsTheDateTheCertificateCarries) {
  // Not-after 9999-12-31T23:59:59Z once came out as 1816-03-30T05:56:07.0662774+00:00 and
  // 2300-01-01 as a date in 1715: the conversion wrapped a 64-bit nanosecond count.
  const std::pair<const char*, const char*> cases[] = {
      {"y2200.sites.test", "2200-01-01T00:00:00+00:00"},
      {"y2300.sites.test", "2300-01-01T00:00:00+00:00"},
      {"y9999.sites.test", "9999-12-31T23:59:59+00:00"},
  };
  std::vector<std::string> hosts;
  for (const auto& [host, expiry] : cases) hosts.push_back(host);
  const auto all = Collect(hosts, false);
  for (const auto& [host, expiry] : cases) {
    SCOPED_TRACE(host);
    const SiteCheck* s = Find(all, host, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->Ok) << s->Error.value_or("");
    ASSERT_TRUE(s->CertificateExpiresUtc.has_value());
    EXPECT_EQ(s->CertificateExpiresUtc->Format(), expiry);
    EXPECT_THAT(Contracts::WriteCompact(*s), HasSubstr(std::string("\"certificate_expires_utc\":\"") + expiry + "\""));
  }
}

TEST_F(SitesE2e, AnIpv4MappedAaaaAnswerIsNoIpv6Address) {
  // The hosts file gives mapped.sites.test the single address ::ffff:127.0.0.11: the A lookup
  // answers 127.0.0.11, the AAAA lookup ::ffff:127.0.0.11, which a dual-stack socket reaches
  // over IPv4. The IPv6 check has no address of its family, as for a name without AAAA.
  const auto all = Collect({"mapped.sites.test"}, true);
  ASSERT_FALSE(all.empty());
  const SiteCheck* v4 = Find(all, "mapped.sites.test", 4);
  ASSERT_NE(v4, nullptr);
  EXPECT_TRUE(v4->Ok);
  EXPECT_EQ(v4->ConnectedAddress, "127.0.0.11");
  EXPECT_EQ(Find(all, "mapped.sites.test", 6), nullptr);
  for (const auto& s : all) {
    if (s.Host != "mapped.sites.test") continue;
    EXPECT_NE(s.IpVersion, 6);
    EXPECT_THAT(Contracts::WriteCompact(s), ::testing::Not(HasSubstr("::ffff:")));
  }
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[1].Host, "mapped.sites.test");  // one record for the host
}

TEST_F(SitesE2e, WithoutTheIpv6FlagOnlyIpv4IsChecked) {
  const auto all = Collect({"dual.sites.test"}, false);
  ASSERT_GE(all.size(), 1u);
  EXPECT_EQ(all[0].IpVersion, 4);
  EXPECT_TRUE(all[0].Ok);
  ASSERT_GE(all.size(), 2u);
  EXPECT_NE(all[1].Host, "dual.sites.test");
}

TEST_F(SitesE2e, AHeadRefusedIsAskedAgainWithGetAndTimedAlone) {
  const auto all = Collect({"head405.sites.test", "good.sites.test"}, false);
  EXPECT_EQ(all[0].HttpStatus, 200);
  EXPECT_EQ(all[1].HttpStatus, 200);
  ASSERT_TRUE(all[0].HttpMs && all[0].TlsMs && all[0].ConnectMs);
  EXPECT_LE(*all[0].HttpMs, *all[0].TotalMs - *all[0].DnsMs - *all[0].ConnectMs - *all[0].TlsMs + 0.3);
}

TEST_F(SitesE2e, AtMostTwelveHostsAtATime) {
  // Thirteen hosts that each use up their 10 s: the thirteenth starts only when a place is free.
  const std::vector<std::string> stalled(13, "stall.sites.test");
  const auto started = std::chrono::steady_clock::now();
  const auto all = Collect(stalled, false);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(all.size(), 13u + 19u);
  for (std::size_t i = 0; i < 13; ++i) {
    EXPECT_EQ(all[i].Error, "tls-timeout");
    EXPECT_LT(*all[i].TotalMs, 15000.0);  // the wait for a place is not part of a check
  }
  EXPECT_GE(took, std::chrono::milliseconds(19900));
}

TEST_F(SitesE2e, CancellingTheStepEndsTheCollectionWithoutRecords) {
  Util::CancelSource step;
  std::thread cancel([&step] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    step.Cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(Collect({"stall.sites.test", "good.sites.test"}, true, step.Token()), Util::OperationCancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  cancel.join();
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
