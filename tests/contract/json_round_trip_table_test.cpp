// Texts read as one record type and written back compact: what survives, what is dropped,
// what keeps its default.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

// Reads text as a T and writes the result compact. An absent root gives "<absent>", which is not
// JSON and so cannot be mistaken for an empty record, written "{}".
template <class T>
std::string ReadBack(std::string_view text) {
  const auto v = Read<T>(text);
  return v ? WriteCompact(*v) : std::string("<absent>");
}

// Run holds one instantiation of ReadBack. The instantiations share a signature, so cases for
// different record types can stand in one table. The views point at string literals, which last
// for the whole program.
struct RoundTripCase {
  const char* Name;
  std::function<std::string(std::string_view)> Run;
  std::string_view Input;
  std::string_view Expected;
};

// Three rules explain most results. A missing key keeps its default, as "ip_version":0 shows. A
// null member is dropped, so the share answer loses its report and reference but keeps an empty
// url. An unknown or differently cased key leaves no trace. Typed doubles are rewritten in
// shortest form, 1.50 as 1.5 and the 23-digit rate as 1.2345678901234568E+22, whereas raw elements
// keep the spelling of their numbers, such as -0 and 1E+2.
const RoundTripCase Cases[] = {
    {"key differing in case is skipped", ReadBack<ApiError>, R"({"Error":"x"})", R"({"error":""})"},
    {"null error leaves it out", ReadBack<ApiError>, R"({"error":null})", "{}"},
    {"root null is absent", ReadBack<ApiError>, " null ", "<absent>"},
    {"hop without answers", ReadBack<TracerouteHop>, R"({"ttl":4,"rtt_ms":[null,null,null]})",
     R"({"ttl":4,"rtt_ms":[null,null,null]})"},
    {"hop list of one absent element", ReadBack<TracerouteHop>, R"({"rtt_ms":[null]})", R"({"ttl":0,"rtt_ms":[null]})"},
    {"absent text elements keep their place", ReadBack<SiteCheckRequest>, R"({"hosts":[null,"a"]})",
     R"({"hosts":[null,"a"]})"},
    {"repeated list key replaces", ReadBack<SiteCheckRequest>, R"({"hosts":["a"],"hosts":["b"]})",
     R"({"hosts":["b"]})"},
    {"repeated map key replaces the whole map", ReadBack<ReportFinding>, R"({"values":{"a":"1"},"values":{"b":"2"}})",
     R"({"code":"","severity":"info","area":"","title":"","observed_by":"server","values":{"b":"2"}})"},
    {"adapter without type or addresses", ReadBack<NetworkInterfaceInfo>, R"({"name":"en0"})",
     R"({"name":"en0","type":"other","up":false,"primary":false,"addresses":[],"gateways":[],)"
     R"("gateway_neighbours":[],"dns_servers":[],"dhcp_servers":[]})"},
    {"address without ip_version or asn", ReadBack<ObservedAddress>, R"({"address":"192.0.2.7","city":"X"})",
     R"({"address":"192.0.2.7","ip_version":0,"city":"X"})"},
    {"share answer with null members", ReadBack<ShareResponse>, R"({"report":null,"reference":null})",
     R"({"url":"","delete_key":"","expires_utc":"0001-01-01T00:00:00+00:00"})"},
    {"report with every member null", ReadBack<DiagnosticReport>,
     R"({"created_utc":null,"collector":null,"context":null,"server":null,"client":null,"findings":null})",
     R"({"schema_version":1})"},
    {"raw elements of every kind", ReadBack<ServerObservations>, R"({"mtu":[null,-0,"\u00e9\/",true,1E+2,[],{}]})",
     R"({"addresses":[],"mtu":[null,-0,"\u00E9/",true,1E+2,[],{}],"sites":[],"sip":[]})"},
    {"instant with a negative offset", ReadBack<SipProbeReceived>, R"({"at_utc":"2025-03-01T12:00:00.1000001-05:30"})",
     R"({"probe_id":"","server_port":0,"source_address":"","source_port":0,"request":"",)"
     R"("at_utc":"2025-03-01T12:00:00.1000001-05:30"})"},
    {"double written in its shortest form", ReadBack<WifiInfo>,
     R"({"receive_rate_mbps":1.50,"transmit_rate_mbps":12345678901234567890123})",
     R"({"connected":false,"receive_rate_mbps":1.5,"transmit_rate_mbps":1.2345678901234568E+22})"},
};

TEST(JsonRoundTripTable, ReadAndWrittenBack) {
  for (const auto& c : Cases) {
    // The type is hidden inside Run, so the case name is what tells a failing row apart.
    SCOPED_TRACE(c.Name);
    // Whole texts are compared, so member order and any extra member count as well as the values.
    EXPECT_EQ(c.Run(c.Input), c.Expected);
  }
}

}  // namespace
}  // namespace Halvorn::Contracts
