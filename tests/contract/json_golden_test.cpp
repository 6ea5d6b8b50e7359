// Golden texts of the report contract: what fresh and typical records look like as JSON.
#include <gtest/gtest.h>

#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

// Texts and records without a value have no key here, while empty lists are written as []. The
// share response test below embeds this same text, so a change to a default shows up in both.
constexpr std::string_view FreshReportCompact =
    R"({"schema_version":1,"collector":{"kind":"web"},"context":{"failing_sites":[]},)"
    R"("server":{"addresses":[],"mtu":[],"sites":[],"sip":[]},)"
    R"("client":{"tokens":[],"latency":[],"sites":[],"interfaces":[],"hosts_file_entries":[],"dns_lookups":[],)"
    R"("pings":[],"mtu_sweeps":[],"traceroutes":[],"sip":[]},"findings":[]})";

// The spaces and line breaks inside the raw string are part of the expected text, so it must not
// be re-indented. There is no line break after the last brace.
constexpr std::string_view FreshReportIndented = R"({
  "schema_version": 1,
  "collector": {
    "kind": "web"
  },
  "context": {
    "failing_sites": []
  },
  "server": {
    "addresses": [],
    "mtu": [],
    "sites": [],
    "sip": []
  },
  "client": {
    "tokens": [],
    "latency": [],
    "sites": [],
    "interfaces": [],
    "hosts_file_entries": [],
    "dns_lookups": [],
    "pings": [],
    "mtu_sweeps": [],
    "traceroutes": [],
    "sip": []
  },
  "findings": []
})";

TEST(JsonGolden, FreshReportCompact) { EXPECT_EQ(WriteCompact(DiagnosticReport{}), FreshReportCompact); }

TEST(JsonGolden, FreshReportIndented) { EXPECT_EQ(WriteIndented(DiagnosticReport{}), FreshReportIndented); }

TEST(JsonGolden, FreshApiErrorIndented) { EXPECT_EQ(WriteIndented(ApiError{}), "{\n  \"error\": \"\"\n}"); }

TEST(JsonGolden, EmptyObjectReadAsShareResponse) {
  // Keys that are not in the input leave the defaults of a fresh record in place, including the
  // nested report.
  const auto share = Read<ShareResponse>("{}");
  ASSERT_TRUE(share);
  EXPECT_EQ(share->Reference, "");
  EXPECT_EQ(share->Url, "");
  EXPECT_EQ(share->DeleteKey, "");
  EXPECT_EQ(share->ExpiresUtc, Instant{});
  EXPECT_EQ(share->Report, DiagnosticReport{});
  EXPECT_EQ(
      WriteCompact(*share),
      std::string(R"({"reference":"","url":"","delete_key":"","expires_utc":"0001-01-01T00:00:00+00:00","report":)") +
          std::string(FreshReportCompact) + "}");
}

TEST(JsonGolden, IndentedNestingAndListsOfNumbers) {
  TracerouteResult trace;
  trace.Target = "t";
  TracerouteHop hop;
  hop.Ttl = 1;
  hop.RttMs->push_back(1.5);
  // An empty element is written as null and keeps its position, unlike an empty field such as
  // target_address, whose key is left out.
  hop.RttMs->push_back(std::nullopt);
  hop.RttMs->push_back(2.0);
  trace.Hops->push_back(hop);
  EXPECT_EQ(WriteIndented(trace), R"({
  "target": "t",
  "ip_version": 0,
  "reached": false,
  "hops": [
    {
      "ttl": 1,
      "rtt_ms": [
        1.5,
        null,
        2
      ]
    }
  ]
})");
  EXPECT_EQ(WriteCompact(trace),
            R"({"target":"t","ip_version":0,"reached":false,"hops":[{"ttl":1,"rtt_ms":[1.5,null,2]}]})");
}

TEST(JsonGolden, FindingReadFromTitleOnly) {
  const auto f = Read<ReportFinding>(R"({"title":"T"})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Severity, "info");
  EXPECT_EQ(f->ObservedBy, "server");
  EXPECT_FALSE(f->Detail);
  // code and area default to empty texts and are written, while detail has no value and is not.
  EXPECT_EQ(WriteCompact(*f),
            R"({"code":"","severity":"info","area":"","title":"T","observed_by":"server","values":{}})");
}

TEST(JsonGolden, ReachabilityFlagsWrittenWhenFalse) {
  // These flags are optional and start without a value, so false must be kept apart from not set.
  ClientObservations c;
  c.Ipv4Reachable = false;
  c.Ipv6Reachable = false;
  // The first 45 characters end inside the second false, which covers both flags and leaves the
  // later keys out of the comparison.
  EXPECT_EQ(WriteCompact(c).substr(0, 45), R"({"ipv4_reachable":false,"ipv6_reachable":fals)");
}

}  // namespace
}  // namespace Halvorn::Contracts
