// Every record's entries, in order, with their JSON key and kind: the whole contract index.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "contract/report_tables.h"

namespace Halvorn::Contracts {
namespace {

// Entries is compared character for character with the text Describe builds, so its punctuation
// counts: one space between key and kind, "; " between entries and nothing after the last. The
// test finds rows by Type, so rows may stand in any order, but the keys within a row must follow
// the order of the record's table. Both views point at string literals, which lets the array be
// constexpr.
struct IndexRow {
  std::string_view Type;
  std::string_view Entries;  // "key kind; key kind; ..."
};

// clang-format off
constexpr IndexRow ContractIndex[] = {
    {"ApiError", "error text"},
    {"BufferbloatResult", "idle_rtt_ms optional double; download_rtt_ms optional double; upload_rtt_ms optional double; download_mbps optional double; upload_mbps optional double; grade text"},
    {"ClientObservations", "ipv4_reachable optional flag; ipv6_reachable optional flag; preferred_ip_version optional int32; tokens list; dns_token text; dnssec_validating optional flag; latency list; bufferbloat record; sites list; interfaces list; wifi record; proxy record; hosts_file_entries list; dns_lookups list; pings list; mtu_sweeps list; traceroutes list; sip list; upnp record; monitor record"},
    {"CollectorInfo", "kind text; version text; os text; user_agent text; time_zone text; device_time_utc optional instant"},
    {"DiagnosticReport", "schema_version int32; reference text; created_utc optional instant; expires_utc optional instant; collector record; context record; server record; client record; findings list"},
    {"DnsLookupResult", "server text; name text; type text; ok flag; rcode text; answers list; ms optional double"},
    {"DnsProbeResult", "token text; zone text; resolvers list; queries list"},
    {"DnsQuerySeen", "name text; type text; resolver text; transport text; edns_size optional int32; dnssec_ok flag; ecs text; truncated flag; at_utc instant"},
    {"GatewayNeighbour", "address text; mac text; vendor text"},
    {"InterfaceCounters", "packets_in optional int64; packets_out optional int64; errors_in optional int64; errors_out optional int64; discards_in optional int64; discards_out optional int64; uptime_seconds optional int64"},
    {"LatencyResult", "target text; method text; ip_version optional int32; sent int32; received int32; lost_up optional int32; lost_down optional int32; rtt_min_ms optional double; rtt_avg_ms optional double; rtt_p95_ms optional double; rtt_max_ms optional double; jitter_ms optional double"},
    {"MonitorBucket", "start_utc instant; cells list"},
    {"MonitorCell", "sent int32; received int32; rtt_avg_ms optional double; rtt_max_ms optional double"},
    {"MonitorOutage", "start_utc instant; end_utc instant; targets list; scope text"},
    {"MonitorResult", "started_utc instant; ended_utc instant; interval_ms int32; bucket_seconds int32; targets list; buckets list; outages list; stopped_early flag"},
    {"MonitorTarget", "label text; address text; ip_version int32"},
    {"MtuSweepResult", "target text; ip_version int32; max_payload optional int32; path_mtu optional int32; status text"},
    {"NetworkInterfaceInfo", "name text; description text; type text; up flag; primary flag; speed_mbps optional int64; mtu optional int32; addresses list; gateways list; gateway_neighbours list; dns_servers list; dns_suffix text; dhcp_enabled optional flag; dhcp_servers list; counters record"},
    {"ObservedAddress", "address text; ip_version int32; reverse_dns text; prefix text; asn optional int32; holder text; country text; city text"},
    {"PingResult", "target text; label text; ip_version int32; sent int32; received int32; rtt_min_ms optional double; rtt_avg_ms optional double; rtt_max_ms optional double; jitter_ms optional double"},
    {"ProxyInfo", "system text; user text; pac_url text; auto_detect optional flag"},
    {"ReportContext", "name text; company text; provider_ticket text; description text; failing_sites list"},
    {"ReportFinding", "code text; severity text; area text; title text; detail text; observed_by text; values map"},
    {"ResolverSeen", "address text; ip_version int32; asn optional int32; holder text; country text; reverse_dns text; service text"},
    {"ServerObservations", "addresses list; mtu list; dns record; sites list; sip list"},
    {"ShareResponse", "reference text; url text; delete_key text; expires_utc instant; report record"},
    {"SipProbeReceived", "probe_id text; server_port int32; source_address text; source_port int32; request text; at_utc instant"},
    {"SipProbeSent", "probe_id text; server_port int32; ip_version int32; local_address text; local_port optional int32; request text; answered flag; response text; rtt_ms optional double"},
    {"SiteCheck", "host text; ip_version optional int32; observed_by text; common flag; ok flag; stage_reached text; addresses list; connected_address text; dns_ms optional double; connect_ms optional double; tls_ms optional double; http_ms optional double; total_ms optional double; http_status optional int32; error text; certificate_subject text; certificate_issuer text; certificate_expires_utc optional instant; certificate_private_root optional flag; certificate_root text; server_header text; location text"},
    {"SiteCheckRequest", "hosts list"},
    {"SiteCheckResponse", "sites list"},
    {"TracerouteHop", "ttl int32; address text; rtt_ms list"},
    {"TracerouteResult", "target text; target_address text; ip_version int32; reached flag; hops list"},
    {"UpnpDslInfo", "status text; upstream_current_kbps optional int64; downstream_current_kbps optional int64; upstream_max_kbps optional int64; downstream_max_kbps optional int64; upstream_snr_db optional double; downstream_snr_db optional double; upstream_attenuation_db optional double; downstream_attenuation_db optional double"},
    {"UpnpRouterInfo", "manufacturer text; model_name text; model_number text; firmware text; wan_address text; connection_type text; connection_status text; wan_uptime_seconds optional int64; access_type text; layer1_upstream_bps optional int64; layer1_downstream_bps optional int64; dsl record"},
    {"WifiInfo", "connected flag; radio_type text; band text; channel optional int32; signal_percent optional int32; rssi_dbm optional int32; receive_rate_mbps optional double; transmit_rate_mbps optional double; authentication text"},};
// clang-format on

constexpr std::string_view KindName(FieldKind k) {
  // These words are the vocabulary of the rows above, so rewording one breaks the rows that use
  // it. There is no default label, which lets a compiler with switch warnings on name an
  // enumerator that has no case.
  switch (k) {
    case FieldKind::Flag: return "flag";
    case FieldKind::OptionalFlag: return "optional flag";
    case FieldKind::Int32: return "int32";
    case FieldKind::OptionalInt32: return "optional int32";
    case FieldKind::Int64: return "int64";
    case FieldKind::OptionalInt64: return "optional int64";
    case FieldKind::Double: return "double";
    case FieldKind::OptionalDouble: return "optional double";
    case FieldKind::Instant: return "instant";
    case FieldKind::OptionalInstant: return "optional instant";
    case FieldKind::Text: return "text";
    // Record, List and Map tell the shape and nothing about what is inside. "tokens list" and
    // "latency list" read alike, so a change of element type passes this test as long as the kind
    // stays the same.
    case FieldKind::Record: return "record";
    case FieldKind::List: return "list";
    case FieldKind::Map: return "map";
    case FieldKind::Raw: return "raw";
  }
  // Reached for a value that matches no case above. No row contains "?", so a field with such a
  // kind shows up as a mismatch in the test.
  return "?";
}

// Works from the static table alone; no T is created. JsonTable<T>::Fields must be a tuple whose
// elements have a Key that can be appended to a string and a Kind that can be read from their
// type.
template <class T>
std::string Describe() {
  std::string out;
  // std::apply opens the tuple into the pack f, and the comma fold handles the fields from left to
  // right, so the text follows tuple order. The separator is chosen before the key is appended:
  // for GatewayNeighbour out is empty at first and becomes "address text", then it is no longer
  // empty and becomes "address text; mac text". Kind is taken from the type, and since f is a
  // const reference, remove_cvref_t must strip that first.
  std::apply(
      [&](const auto&... f) {
        ((out += (out.empty() ? "" : "; "), out += f.Key, out += ' ',
          out += KindName(std::remove_cvref_t<decltype(f)>::Kind)),
         ...);
      },
      JsonTable<T>::Fields);
  return out;
}

// The row names are distinct, so equal sizes plus a successful lookup for each row mean that both
// sides hold the same set of types. Repeating a row by mistake would weaken this, because one type
// could then go unlisted.
TEST(ContractIndex, EveryTableHoldsItsKeysInOrderWithTheirKinds) {
  // The keys are views, so they rely on the table names outliving the map. The descriptions are
  // owned strings, because Describe returns a temporary.
  std::map<std::string_view, std::string> actual;
// The semicolon is part of the macro, so the type list can expand to statements placed back to
// back. emplace keeps the first entry when a name comes twice, so two tables with the same Name
// leave the map one entry short of the number of types.
#define ZC_DESCRIBE(T) actual.emplace(JsonTable<T>::Name, Describe<T>());
  // The list macro takes the name of another macro and applies it to the record types. A type
  // added to that list makes the map larger, and the size check then fails until ContractIndex
  // gets a row for it.
  ZC_CONTRACT_RECORD_TYPES(ZC_DESCRIBE)
#undef ZC_DESCRIBE
  ASSERT_EQ(actual.size(), std::size(ContractIndex));
  for (const auto& row : ContractIndex) {
    // All rows share the same assertions, so the trace is what names the record in a failure
    // message.
    SCOPED_TRACE(std::string(row.Type));
    auto it = actual.find(row.Type);
    // This must be an assertion that stops the test, because the next line dereferences the
    // iterator.
    ASSERT_NE(it, actual.end());
    // A mismatch here lets the loop go on, so one run reports all the records whose entries
    // differ.
    EXPECT_EQ(it->second, row.Entries);
  }
}

}  // namespace
}  // namespace Halvorn::Contracts
