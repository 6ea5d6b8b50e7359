/*
 * Pins how SOAP requests to a UPnP router are written and how its answers are read. Two builders
 * produce the envelope and the action header, ParseSoapResponse turns an answer into a table of
 * element names and texts, ReadLong and ReadTenths take numbers out of such a table, and
 * FillRouterInfo copies several tables into one record. The last test also feeds it tables parsed
 * from fixtures, so a change in ParseSoapResponse can fail there too.
 */
#include "support/fixture.h"
#include "parsing/upnp_soap.h"

#include "parsing/upnp_xml.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Halvorn::Client::Parsing {
namespace {

using UpnpParsers::SoapTable;

std::string Fixture(const std::string& name) { return ZcTest::Fixture("macos/" + name); }

TEST(UpnpSoapTest, EnvelopeIsExact) {
  EXPECT_EQ(UpnpParsers::BuildSoapEnvelope("urn:schemas-upnp-org:service:WANIPConnection:1", "GetStatusInfo"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><s:Envelope "
            "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:GetStatusInfo "
            "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"></u:GetStatusInfo></s:Body></s:Envelope>");
  EXPECT_EQ(UpnpParsers::BuildSoapAction("urn:schemas-upnp-org:service:WANIPConnection:1", "GetStatusInfo"),
            "\"urn:schemas-upnp-org:service:WANIPConnection:1#GetStatusInfo\"");
}

// Both builders must refuse the same inputs, so the two optionals are either both set or both
// empty. Markup in a service type can be escaped in XML, but a line break would end the HTTP
// header line and begin another. The action becomes an element name, where escaping is impossible,
// so "Get Info" fails on its space.
TEST(UpnpSoapTest, ServiceTypeIsEscapedOrRefused) {
  struct Case {
    std::string name;
    std::string serviceType;
    std::string action;
    bool built;
  };
  // The NUL case passes the length 8 because a plain literal would be cut at the NUL, leaving
  // "urn:x" and testing nothing about that byte.
  const std::vector<Case> cases = {
      {"quote_and_markup_escaped", "urn:x\"><evil/>&:1", "GetInfo", true},
      {"crlf_refused", "urn:x:WANIPConnection:1\r\nX-Injected: 1", "GetInfo", false},
      {"lf_refused", "urn:x:1\n", "GetInfo", false},
      {"tab_refused", "urn:x:\t1", "GetInfo", false},
      {"nul_refused", std::string("urn:x\0:1", 8), "GetInfo", false},
      {"invalid_utf8_refused", "urn:x:\xC0\xAF", "GetInfo", false},
      {"non_ascii_kept", "urn:x:Dienst\xC3\xBC:1", "GetInfo", true},
      {"action_not_a_name", "urn:x:1", "Get Info", false},
      {"action_with_markup", "urn:x:1", "Get></u:x><y", false},
      {"action_empty", "urn:x:1", "", false},
  };
  for (const auto& c : cases) {
    const auto envelope = UpnpParsers::BuildSoapEnvelope(c.serviceType, c.action);
    const auto header = UpnpParsers::BuildSoapAction(c.serviceType, c.action);
    EXPECT_EQ(envelope.has_value(), c.built) << c.name;
    EXPECT_EQ(header.has_value(), c.built) << c.name;
    if (!envelope) continue;
    // What we send reads back as XML whose action element names the service type verbatim.
    const auto doc = XmlDocument::Load(*envelope);
    ASSERT_TRUE(doc.has_value()) << c.name;
    const auto body = doc->Root().FirstChild("Body");
    ASSERT_TRUE(body.has_value()) << c.name;
    const auto action = body->FirstChild(c.action);
    ASSERT_TRUE(action.has_value()) << c.name;
    // For quote_and_markup_escaped the parsed URI must again be the raw text with its quote,
    // brackets and ampersand. An unescaped quote would end the xmlns:u attribute early, so the
    // document would fail to load or name only "urn:x".
    EXPECT_EQ(action->NamespaceUri(), c.serviceType) << c.name;
  }
}

struct ResponseCase {
  std::string name;
  std::string xml;
  std::string action;
  SoapTable expected;
};

TEST(UpnpSoapTest, ParseSoapResponseTable) {
  const std::string status = Fixture("upnp_soap_get_status_info.xml");
  // The element sought is the action name plus "Response", at the root or deeper, and the first
  // one found is used. Its direct children become entries: the key is the local name with its case
  // kept, the value the trimmed text of the whole subtree, so <b>1</b><c>2</c> inside A gives
  // "12". A repeated child overwrites the earlier value. Failures have no signal of their own,
  // only an empty table.
  const std::vector<ResponseCase> cases = {
      {"status_info", status, "GetStatusInfo", {{"NewConnectionStatus", "Connected"}, {"NewUptime", "3600"}}},
      {"other_action_empty", status, "GetInfo", {}},
      {"fault_empty", Fixture("upnp_soap_fault.xml"), "GetStatusInfo", {}},
      {"malformed_empty", "<s:Envelope><GetStatusInfoResponse>", "GetStatusInfo", {}},
      {"doctype_empty",
       "<!DOCTYPE x [<!ENTITY a \"b\">]><GetStatusInfoResponse><NewUptime>&a;</NewUptime></GetStatusInfoResponse>",
       "GetStatusInfo",
       {}},
      {"root_is_response",
       "<GetExternalIPAddressResponse><NewExternalIPAddress> 203.0.113.9 "
       "</NewExternalIPAddress></GetExternalIPAddressResponse>",
       "GetExternalIPAddress",
       {{"NewExternalIPAddress", "203.0.113.9"}}},
      {"later_duplicate_replaces",
       "<r><u:XResponse xmlns:u=\"urn:x\"><A>1</A><B/><A>2</A></u:XResponse></r>",
       "X",
       {{"A", "2"}, {"B", ""}}},
      {"keys_case_sensitive_local_names",
       "<r><XResponse><p:newUptime xmlns:p=\"urn:p\">5</p:newUptime><NewUptime>6</NewUptime></XResponse></r>",
       "X",
       {{"newUptime", "5"}, {"NewUptime", "6"}}},
      {"grandchildren_are_text_of_child", "<XResponse><A><b>1</b><c>2</c></A></XResponse>", "X", {{"A", "12"}}},
      {"first_response_element_wins",
       "<r><XResponse><A>1</A></XResponse><XResponse><A>2</A></XResponse></r>",
       "X",
       {{"A", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(UpnpParsers::ParseSoapResponse(c.xml, c.action), c.expected) << c.name;
}

TEST(UpnpSoapTest, ReadLongAndTenthsTable) {
  // Entry h is one above the largest 64-bit value in g, which tells a range check from a silent
  // wrap or clamp; i is the smallest value and must still be read.
  const SoapTable table = {{"a", "3600"},
                           {"b", " -42 "},
                           {"c", "+7"},
                           {"d", "x"},
                           {"e", ""},
                           {"f", "1.5"},
                           {"g", "9223372036854775807"},
                           {"h", "9223372036854775808"},
                           {"i", "-9223372036854775808"},
                           {"j", "65"},
                           {"k", "-3"},
                           {"l", "1 2"},
                           {"m", "\xD9\xA3"},
                           {"n", "+-1"},
                           {"o", "0x10"}};
  // ReadLong accepts blanks around the number and one sign, but the rest must be decimal digits to
  // the end. Text such as "1.5", "1 2" or "0x10" gives nothing instead of a leading 1 or 0, and an
  // absent key looks the same to the caller as unreadable text.
  const std::vector<std::pair<std::string, std::optional<std::int64_t>>> longs = {
      {"a", 3600},
      {"b", -42},
      {"c", 7},
      {"d", std::nullopt},
      {"e", std::nullopt},
      {"f", std::nullopt},
      {"g", INT64_MAX},
      {"h", std::nullopt},
      {"i", INT64_MIN},
      {"l", std::nullopt},
      {"m", std::nullopt},
      {"n", std::nullopt},
      {"o", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [name, value] : longs) EXPECT_EQ(UpnpParsers::ReadLong(table, name), value) << name;
  // ReadTenths reads a whole number of tenths, so "65" is 6.5 and "-3" is -0.3. The exact
  // comparison holds for a division by 10.0; multiplying by 0.1 would give -0.30000000000000004
  // and fail.
  EXPECT_EQ(UpnpParsers::ReadTenths(table, "j"), 6.5);
  EXPECT_EQ(UpnpParsers::ReadTenths(table, "k"), -0.3);
  EXPECT_EQ(UpnpParsers::ReadTenths(table, "d"), std::nullopt);
  EXPECT_EQ(UpnpParsers::ReadTenths(table, "missing"), std::nullopt);
}

TEST(UpnpSoapTest, FillRouterInfoTable) {
  const SoapTable external = {{"NewExternalIPAddress", "203.0.113.9"}};
  const SoapTable status = UpnpParsers::ParseSoapResponse(Fixture("upnp_soap_get_status_info.xml"), "GetStatusInfo");
  const SoapTable type = {{"NewConnectionType", "IP_Routed"}, {"NewPossibleConnectionTypes", "IP_Routed"}};
  const SoapTable link = {{"NewWANAccessType", "DSL"},
                          {"NewLayer1UpstreamMaxBitRate", "46720000"},
                          {"NewLayer1DownstreamMaxBitRate", "not a number"},
                          {"NewPhysicalLinkStatus", "Up"}};
  const SoapTable dsl = UpnpParsers::ParseSoapResponse(Fixture("upnp_soap_get_dsl_info.xml"), "GetInfo");

  struct Case {
    std::string name;
    SoapTable dslTable;
    std::optional<Contracts::UpnpDslInfo> expectedDsl;
  };
  Contracts::UpnpDslInfo full;
  full.Status = "Up";
  full.UpstreamCurrentKbps = 40000;
  full.DownstreamCurrentKbps = 250000;
  full.UpstreamMaxKbps = 46720;
  full.DownstreamMaxKbps = 292412;
  full.UpstreamSnrDb = 6.5;
  full.DownstreamSnrDb = -0.3;
  full.DownstreamAttenuationDb = 12.5;
  // One entry is enough to create the DSL part, with its other fields left at their defaults,
  // while an empty table leaves the whole part absent.
  Contracts::UpnpDslInfo statusOnly;
  statusOnly.Status = "Up";
  const std::vector<Case> cases = {
      {"dsl_fixture", dsl, full},
      {"empty_dsl_table", {}, std::nullopt},
      {"status_only", {{"NewStatus", "Up"}}, statusOnly},
  };
  for (const auto& c : cases) {
    Contracts::UpnpRouterInfo info;
    info.Manufacturer = "Norvik Networks";
    info.WanAddress = "stale";  // a value the tables lack does not survive
    info.ConnectionType = "stale";
    // The five tables share one type, so the compiler can't notice two swapped arguments. The
    // empty third table stands where the connection type goes, which is why the stale
    // ConnectionType has to come back unset.
    UpnpParsers::FillRouterInfo(info, external, status, {}, link, c.dslTable);

    Contracts::UpnpRouterInfo expected;
    expected.Manufacturer = "Norvik Networks";
    expected.WanAddress = "203.0.113.9";
    expected.ConnectionStatus = "Connected";
    expected.WanUptimeSeconds = 3600;
    expected.AccessType = "DSL";
    expected.Layer1UpstreamBps = 46720000;
    expected.Dsl = c.expectedDsl;
    EXPECT_EQ(info, expected) << c.name;
  }
  Contracts::UpnpRouterInfo info;
  UpnpParsers::FillRouterInfo(info, external, status, type, link, {});
  EXPECT_EQ(info.ConnectionType, "IP_Routed");
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
