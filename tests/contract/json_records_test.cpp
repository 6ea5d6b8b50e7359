// Every record type of the contract: its fresh form, its table, and round trips.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "contract/json.h"
#include "contract/report_tables.h"

namespace Halvorn::Contracts {
namespace {

// The written form of a default instant, which Fill puts in for the '@' marks below.
constexpr std::string_view D = "0001-01-01T00:00:00+00:00";

// A type name and the text its default-constructed value must write. The pairing is by name, so
// the order of the table is free; Expected owns its text because some entries are put together at
// run time.
struct FreshCase {
  std::string_view Type;
  std::string Expected;
};

// Replaces each '@' with the quoted default instant, so {"start_utc":@} becomes
// {"start_utc":"0001-01-01T00:00:00+00:00"}. The loop ends because the inserted text holds no '@'
// itself.
std::string Fill(std::string_view pattern) {
  std::string s(pattern);
  for (std::size_t at; (at = s.find('@')) != std::string::npos;) s.replace(at, 1, "\"" + std::string(D) + "\"");
  return s;
}

// These constants are built at run time, in the order they are defined in this file. ReportFresh
// uses this one and the table below uses both, so moving them apart or reordering them would read
// strings that are not yet built.
const std::string ClientFresh =
    R"({"tokens":[],"latency":[],"sites":[],"interfaces":[],"hosts_file_entries":[],"dns_lookups":[],)"
    R"("pings":[],"mtu_sweeps":[],"traceroutes":[],"sip":[]})";
// Reference and creation time are missing because they start out absent, while the nested records
// are there because a fresh report constructs them.
const std::string ReportFresh = R"({"schema_version":1,"collector":{"kind":"web"},"context":{"failing_sites":[]},)"
                                R"("server":{"addresses":[],"mtu":[],"sites":[],"sip":[]},"client":)" +
                                ClientFresh + R"(,"findings":[]})";

// The fresh form of each record type, as its defaults and the writing rules imply.
const std::vector<FreshCase> FreshForms = {
    {"PingResult", R"({"target":"","label":"","ip_version":0,"sent":0,"received":0})"},
    {"LatencyResult", R"({"target":"","method":"","sent":0,"received":0})"},
    {"BufferbloatResult", "{}"},
    {"DnsLookupResult", R"({"server":"","name":"","type":"A","ok":false,"answers":[]})"},
    {"MtuSweepResult", R"({"target":"","ip_version":0,"status":"ok"})"},
    {"TracerouteHop", R"({"ttl":0,"rtt_ms":[]})"},
    {"TracerouteResult", R"({"target":"","ip_version":0,"reached":false,"hops":[]})"},
    {"SipProbeSent", R"({"probe_id":"","server_port":0,"ip_version":4,"answered":false})"},
    {"SiteCheck", R"({"host":"","observed_by":"browser","common":false,"ok":false,"addresses":[]})"},
    {"InterfaceCounters", "{}"},
    {"GatewayNeighbour", R"({"address":""})"},
    {"NetworkInterfaceInfo", R"({"name":"","type":"other","up":false,"primary":false,"addresses":[],"gateways":[],)"
                             R"("gateway_neighbours":[],"dns_servers":[],"dhcp_servers":[]})"},
    {"WifiInfo", R"({"connected":false})"},
    {"ProxyInfo", "{}"},
    {"UpnpDslInfo", "{}"},
    {"UpnpRouterInfo", "{}"},
    {"MonitorTarget", R"({"label":"","address":"","ip_version":0})"},
    {"MonitorCell", R"({"sent":0,"received":0})"},
    {"MonitorBucket", Fill(R"({"start_utc":@,"cells":[]})")},
    {"MonitorOutage", Fill(R"({"start_utc":@,"end_utc":@,"targets":[],"scope":""})")},
    {"MonitorResult", Fill(R"({"started_utc":@,"ended_utc":@,"interval_ms":0,"bucket_seconds":0,"targets":[],)"
                           R"("buckets":[],"outages":[],"stopped_early":false})")},
    {"ObservedAddress", R"({"address":"","ip_version":0})"},
    {"ResolverSeen", R"({"address":"","ip_version":0})"},
    {"DnsQuerySeen",
     Fill(R"({"name":"","type":"","resolver":"","transport":"udp","dnssec_ok":false,"truncated":false,"at_utc":@})")},
    {"DnsProbeResult", R"({"token":"","zone":"","resolvers":[],"queries":[]})"},
    {"SipProbeReceived",
     Fill(R"({"probe_id":"","server_port":0,"source_address":"","source_port":0,"request":"","at_utc":@})")},
    {"ReportFinding", R"({"code":"","severity":"info","area":"","title":"","observed_by":"server","values":{}})"},
    {"SiteCheckRequest", R"({"hosts":[]})"},
    {"SiteCheckResponse", R"({"sites":[]})"},
    {"ApiError", R"({"error":""})"},
    {"CollectorInfo", R"({"kind":"web"})"},
    {"ReportContext", R"({"failing_sites":[]})"},
    {"ServerObservations", R"({"addresses":[],"mtu":[],"sites":[],"sip":[]})"},
    {"ClientObservations", ClientFresh},
    {"DiagnosticReport", ReportFresh},
    {"ShareResponse",
     Fill(R"({"reference":"","url":"","delete_key":"","expires_utc":@,"report":)") + ReportFresh + "}"},
};

// What was seen for one record type, held without the type itself so that the results for
// different types fit in a single vector and can be checked by one loop.
struct Observed {
  std::string_view Type;
  std::string Compact;
  bool EmptyObjectGivesDefaults;
  bool CompactReadsBack;
  bool IndentedReadsBack;
  std::size_t Fields;
};

// Writes a default T and reads it back three ways: from an empty object, from the compact text and
// from the indented text. Each result needs both a value and equality with the original, so a root
// read as absent counts as a failure. Nothing is asserted here; the caller checks the flags with
// the type's name in the trace.
template <class T>
Observed Observe(std::string_view name) {
  const T fresh{};
  const std::string compact = WriteCompact(fresh);
  // Missing keys keep what the constructor set, so an empty object has to equal a fresh record.
  const auto fromEmpty = Read<T>("{}");
  const auto fromCompact = Read<T>(compact);
  const auto fromIndented = Read<T>(WriteIndented(fresh));
  return {name,
          compact,
          fromEmpty && *fromEmpty == fresh,
          fromCompact && *fromCompact == fresh,
          fromIndented && *fromIndented == fresh,
          JsonFieldCount<T>};
}

std::vector<Observed> ObserveAll() {
  std::vector<Observed> all;
// The list macro applies this to the record types one by one. #T turns the type into its name,
// which must be spelled as in FreshForms for the lookup to succeed.
#define ZC_OBSERVE(T) all.push_back(Observe<T>(#T));
  ZC_CONTRACT_RECORD_TYPES(ZC_OBSERVE)
#undef ZC_OBSERVE
  return all;
}

TEST(ContractRecords, EveryFreshRecordWritesItsDefaults) {
  const auto all = ObserveAll();
  // Both counts are pinned, so adding a record type means adding its fresh form and changing the
  // two numbers here.
  ASSERT_EQ(all.size(), 36u);
  ASSERT_EQ(FreshForms.size(), 36u);
  for (const auto& o : all) {
    SCOPED_TRACE(std::string(o.Type));
    auto it = std::find_if(FreshForms.begin(), FreshForms.end(), [&](const FreshCase& c) { return c.Type == o.Type; });
    // Stops before the iterator is used, since a type without an entry leaves it at the end.
    ASSERT_NE(it, FreshForms.end());
    EXPECT_EQ(o.Compact, it->Expected);
    EXPECT_TRUE(o.EmptyObjectGivesDefaults);
    EXPECT_TRUE(o.CompactReadsBack);
    EXPECT_TRUE(o.IndentedReadsBack);
  }
}

// Unpacks the tuple of table entries and appends their keys in table order; the comma fold runs
// the push for one entry after another.
template <class T>
void CollectKeys(std::vector<std::string_view>& keys) {
  std::apply([&](const auto&... f) { (keys.push_back(f.Key), ...); }, JsonTable<T>::Fields);
}

TEST(ContractRecords, TablesHoldAllEntriesWithPlainKeys) {
  std::vector<std::string_view> keys;
#define ZC_KEYS(T) CollectKeys<T>(keys);
  ZC_CONTRACT_RECORD_TYPES(ZC_KEYS)
#undef ZC_KEYS
  EXPECT_EQ(keys.size(), 252u);
  // Fewer than the total because types share keys: "target" and "ip_version", for instance, occur
  // in several records. The set compares the text of the views, not their addresses.
  EXPECT_EQ(std::set<std::string_view>(keys.begin(), keys.end()).size(), 196u);
  for (auto k : keys) {
    SCOPED_TRACE(std::string(k));
    // Plain keys are written without escaping; they must need none.
    EXPECT_TRUE(std::all_of(k.begin(), k.end(),
                            [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; }));
  }
}

// The checks are made at compile time, so a wrong kind stops the build. The indexes count table
// entries from 0; putting a new entry before one of these shifts it and the number here must
// follow.
TEST(ContractRecords, KindsFollowMemberTypes) {
  using F = std::tuple_element_t<0, std::remove_cv_t<decltype(JsonTable<DiagnosticReport>::Fields)>>;
  static_assert(F::Kind == FieldKind::Int32);
  static_assert(std::tuple_element_t<8, std::remove_cv_t<decltype(JsonTable<DiagnosticReport>::Fields)>>::Kind ==
                FieldKind::List);
  static_assert(std::tuple_element_t<6, std::remove_cv_t<decltype(JsonTable<ReportFinding>::Fields)>>::Kind ==
                FieldKind::Map);
  static_assert(std::tuple_element_t<1, std::remove_cv_t<decltype(JsonTable<ServerObservations>::Fields)>>::Kind ==
                FieldKind::List);
  // Nothing is left to test at run time; this just records a pass.
  SUCCEED();
}

// A report with every kind of value set, written and read back in both forms.
DiagnosticReport Populated() {
  DiagnosticReport r;
  r.Reference = "ABC-123";
  // The last two arguments are the fraction in units of 100 ns, seven digits, and the offset in
  // minutes. The clock time is the local one at that offset, so this is written as
  // 10:00:00.1234567+02:00.
  r.CreatedUtc = Instant::FromParts(2025, 3, 1, 10, 0, 0, 1234567, 120);
  r.Collector->Kind = "macos";
  r.Collector->Version = "1.0.0+abc";
  r.Collector->UserAgent = "ZelvraCheck/1.0.0 (macOS 14.5)";
  r.Collector->DeviceTimeUtc = Instant::FromParts(2025, 3, 1, 9, 0, 0);
  // Has a letter outside ASCII, quotes and markup characters, so the round trip passes through the
  // string escaping.
  r.Context->Name = "Jürgen <o'k> & \"co\"";
  r.Context->FailingSites->push_back("example.com");
  // Lists may hold absent elements, which have to come back in the same place.
  r.Context->FailingSites->push_back(std::nullopt);
  // The client is present in a fresh report, so it can be dereferenced without a check. The
  // reference stays valid because r.Client is not assigned again below.
  auto& c = *r.Client;
  c.Ipv4Reachable = true;
  c.Ipv6Reachable = false;
  c.PreferredIpVersion = 6;
  c.Tokens->push_back("tok");
  c.DnsToken = "tok";
  PingResult p;
  p.Target = "192.0.2.1";
  p.Label = "gateway";
  p.IpVersion = 4;
  p.Sent = 10;
  p.Received = 9;
  p.RttMinMs = 0.1;
  p.RttAvgMs = 1.25;
  // This value and the jitter below lie outside the plain range, so both are written with an
  // exponent.
  p.RttMaxMs = 1e17;
  p.JitterMs = 0.00001;
  c.Pings->push_back(p);
  BufferbloatResult b;
  b.DownloadMbps = 93.4;
  b.Grade = "Low Increase";
  c.Bufferbloat = b;
  NetworkInterfaceInfo nic;
  nic.Name = "en0";
  nic.SpeedMbps = 2500;
  // Optional records that start out absent have to be created before their members are set.
  nic.Counters.emplace();
  // Too large for 32 bits, so a narrowed counter would show up.
  nic.Counters->PacketsIn = 9'000'000'000'000LL;
  GatewayNeighbour gw;
  gw.Address = "192.0.2.1";
  gw.Mac = "AA:BB:CC:DD:EE:FF";
  nic.GatewayNeighbours->push_back(gw);
  c.Interfaces->push_back(nic);
  TracerouteHop hop;
  hop.Ttl = 3;
  hop.RttMs = std::vector<std::optional<double>>{1.2, std::nullopt, 3.4};
  TracerouteResult tr;
  tr.Hops->push_back(hop);
  tr.Hops->push_back(std::nullopt);
  c.Traceroutes->push_back(tr);
  c.Upnp.emplace();
  c.Upnp->Dsl.emplace();
  c.Upnp->Dsl->Status = "Up";
  MonitorResult m;
  m.IntervalMs = 1000;
  MonitorBucket bucket;
  // FromParts gives an optional, while StartUtc is a plain instant. The parts are a valid date and
  // time, so the result can be dereferenced.
  bucket.StartUtc = *Instant::FromParts(2025, 3, 1, 8, 0, 10);
  bucket.Cells->push_back(MonitorCell{});
  m.Buckets->push_back(bucket);
  c.Monitor = m;
  // A raw value whose 1.50 would become 1.5 if it were stored as a double.
  r.Server->Mtu->push_back(ParseJson(R"({"size":1.50,"list":[1,"x",null,true]})"));
  r.Server->Dns.emplace();
  ReportFinding f;
  f.Values->Set("b", "1");
  // A key with no value, added after "b" although it sorts first, so both the null and the
  // insertion order are tested.
  f.Values->Set("a", std::nullopt);
  r.Findings->push_back(f);
  return r;
}

TEST(ContractRecords, PopulatedReportRoundTripsInBothForms) {
  const DiagnosticReport r = Populated();
  const std::string compact = WriteCompact(r);
  const auto fromCompact = Read<DiagnosticReport>(compact);
  ASSERT_TRUE(fromCompact);
  EXPECT_EQ(*fromCompact, r);
  // Equal records are not enough: writing the value that was read must give the same bytes again.
  EXPECT_EQ(WriteCompact(*fromCompact), compact);
  const auto fromIndented = Read<DiagnosticReport>(WriteIndented(r));
  ASSERT_TRUE(fromIndented);
  EXPECT_EQ(*fromIndented, r);
  // The searches from here on pin the exact text. A writer and reader that shared a mistake could
  // still agree in the round trip above.
  EXPECT_NE(compact.find(R"("failing_sites":["example.com",null])"), std::string::npos);
  EXPECT_NE(compact.find(R"("rtt_ms":[1.2,null,3.4])"), std::string::npos);
  EXPECT_NE(compact.find(R"("hops":[{"ttl":3,"rtt_ms":[1.2,null,3.4]},null])"), std::string::npos);
  EXPECT_NE(compact.find(R"("values":{"b":"1","a":null})"), std::string::npos);
  EXPECT_NE(compact.find(R"("mtu":[{"size":1.50,"list":[1,"x",null,true]}])"), std::string::npos);
  EXPECT_NE(compact.find(R"("created_utc":"2025-03-01T10:00:00.1234567+02:00")"), std::string::npos);
  // The two members are matched side by side, which also fixes their order.
  EXPECT_NE(compact.find(R"("rtt_max_ms":1E+17,"jitter_ms":1E-05)"), std::string::npos);
  EXPECT_NE(compact.find(R"("packets_in":9000000000000)"), std::string::npos);
  // The record has one member set, so the others must leave no trace between the braces.
  EXPECT_NE(compact.find(R"("dsl":{"status":"Up"})"), std::string::npos);
}

TEST(ContractRecords, PresentSkipsAbsentElementsAndAbsentLists) {
  TracerouteResult tr;
  TracerouteHop a, b;
  a.Ttl = 1;
  b.Ttl = 2;
  // Absent elements stand at the front, twice in a row in the middle and at the end, the places
  // where an iterator that skips them can stop too early or run too far.
  tr.Hops = std::vector<std::optional<TracerouteHop>>{std::nullopt, a, std::nullopt, std::nullopt, b, std::nullopt};
  std::vector<int> ttls;
  for (const TracerouteHop& h : Present(tr.Hops)) ttls.push_back(h.Ttl);
  EXPECT_EQ(ttls, (std::vector<int>{1, 2}));
  // The size counts present elements, 2 of the 6 in the list.
  EXPECT_EQ(Present(tr.Hops).size(), 2u);
  tr.Hops.reset();
  // An absent list gives an empty range, so callers need no check before looping.
  EXPECT_TRUE(Present(tr.Hops).empty());
  const auto report = Read<DiagnosticReport>(R"({"findings":[null,null]})");
  ASSERT_TRUE(report);
  EXPECT_TRUE(Present(report->Findings).empty());
  // The list still holds its two nulls; Present passes over them without removing them.
  EXPECT_EQ(report->Findings->size(), 2u);
}

}  // namespace
}  // namespace Halvorn::Contracts
