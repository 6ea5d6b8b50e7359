/*
 * Checks how a gateway's UPnP description is read, from the XML loader up to service lookup.
 * ParseDescription gets the text and the address it came from and gives a description or nothing;
 * the case table fixes which texts are refused and how control URLs are resolved and filtered.
 * FindService is tested on hand-built descriptions, and the loader on its own for text extraction,
 * refused documents and deep nesting.
 */
#include "support/fixture.h"
#include "parsing/upnp_description.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Halvorn::Client::Parsing {
namespace {

// ZcTest:: must be spelled out here, or the call would find this function itself.
std::string Fixture(const std::string& name) { return ZcTest::Fixture("macos/" + name); }

Util::Url U(std::string_view text) {
  auto url = Util::ParseAbsoluteUrl(text);
  // ASSERT_TRUE can't be used in a function that returns a value, so a bad URL is reported here
  // and an empty one is returned instead of reading an empty optional.
  EXPECT_TRUE(url.has_value()) << text;
  return url.value_or(Util::Url{});
}

UpnpService Service(std::string type, std::string_view url) { return UpnpService{std::move(type), U(url)}; }

struct DescriptionCase {
  std::string name;
  std::string xml;
  // Address the description came from, which relative control URLs are resolved against.
  std::string location;
  // Empty means the document must be refused; a description with no services is still a result.
  std::optional<UpnpDescription> expected;
};

// Puts the given XML after a valid device type, so that a refusal comes from the inserted part.
std::string MinimalIgd(std::string_view inner) {
  return std::string(
             "<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device>"
             "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>") +
         std::string(inner) + "</device></root>";
}

std::vector<DescriptionCase> DescriptionCases() {
  std::vector<DescriptionCase> cases;
  {
    UpnpDescription d;
    d.Manufacturer = "Norvik Networks";
    d.ModelName = "HomeBox 7590";
    d.ModelNumber = "avm";
    d.Services = {
        Service("urn:schemas-upnp-org:service:Layer3Forwarding:1",
                "http://192.168.1.1:49000/igdupnp/control/layer3forwarding"),
        Service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1",
                "http://192.168.1.1:49000/igdupnp/control/WANCommonIFC1"),
        Service("urn:schemas-upnp-org:service:WANDSLInterfaceConfig:1",
                "http://192.168.1.1:49000/igdupnp/control/WANDSLIfConfig1"),
        Service("urn:schemas-upnp-org:service:WANIPConnection:1",
                "http://192.168.1.1:49000/igdupnp/control/WANIPConn1"),
    };
    cases.push_back({"relative_urls_against_location", Fixture("upnp_description_relative_urls.xml"),
                     "http://192.168.1.1:49000/igddesc.xml", d});
  }
  {
    UpnpDescription d;
    // A bare & is not legal in XML text, so the parser has to return the decoded character.
    d.Manufacturer = "Kestrel & Sons";
    d.ModelName = "AX1800";
    d.ModelNumber = "KX-18";
    d.Firmware = "1.2.7 build 4411";
    d.Services = {
        Service("urn:schemas-upnp-org:service:WANPPPConnection:1", "http://192.168.1.1:5000/ctl/PPPConn"),
        Service("urn:schemas-upnp-org:service:WANIPConnection:2", "http://192.168.1.1:5000/ctl/IPConn"),
    };
    // URLBase wins over the location's port and path; the foreign host and the https
    // control URL are left out, as is the blank one.
    cases.push_back({"urlbase_and_foreign_host", Fixture("upnp_description_urlbase_foreign_host.xml"),
                     "http://192.168.1.1:1900/gatedesc.xml", d});
  }
  cases.push_back(
      {"doctype_refused", Fixture("upnp_description_doctype.xml"), "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back(
      {"billion_laughs_refused", Fixture("upnp_billion_laughs.xml"), "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back(
      {"not_a_gateway", Fixture("upnp_description_media_server.xml"), "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back({"malformed", "<root><device><deviceType>InternetGatewayDevice</root>", "http://192.168.1.1/d.xml",
                   std::nullopt});
  cases.push_back({"empty_text", "", "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back(
      {"no_device", "<root><URLBase>http://192.168.1.1/</URLBase></root>", "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back({"device_not_direct_child",
                   "<root><x><device><deviceType>InternetGatewayDevice</deviceType></device></x></root>",
                   "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back({"device_type_missing", "<root><device><manufacturer>M</manufacturer></device></root>",
                   "http://192.168.1.1/d.xml", std::nullopt});
  cases.push_back({"undeclared_prefix_is_malformed", MinimalIgd("<x:manufacturer>M</x:manufacturer>"),
                   "http://192.168.1.1/d.xml", std::nullopt});
  // An entity that was not declared refuses the whole document rather than leaving the
  // manufacturer blank.
  cases.push_back({"external_entity_reference", MinimalIgd("<manufacturer>&ext;</manufacturer>"),
                   "http://192.168.1.1/d.xml", std::nullopt});
  {
    UpnpDescription d;
    // Manufacturer is the one field set: a blank modelName and an empty softwareVersion count as
    // absent, and firmwareVersion does not fill Firmware. The device type matches here in lower
    // case too.
    d.Manufacturer = "Prefixed";
    cases.push_back({"namespaces_matched_by_local_name",
                     "<d:root xmlns:d=\"urn:schemas-upnp-org:device-1-0\"><d:device>"
                     "<d:deviceType>urn:schemas-upnp-org:device:internetgatewaydevice:1</d:deviceType>"
                     "<d:manufacturer>Prefixed</d:manufacturer><d:modelName>  </d:modelName>"
                     "<d:softwareVersion></d:softwareVersion><d:firmwareVersion>9</d:firmwareVersion>"
                     "</d:device></d:root>",
                     "http://192.168.1.1/d.xml", d});
  }
  {
    UpnpDescription d;
    // Resolving ctl/IP against /d.xml replaces the last path segment, which gives /ctl/IP.
    d.Services = {Service("urn:schemas-upnp-org:service:WANIPConnection:1", "http://192.168.1.1/ctl/IP")};
    cases.push_back({"bad_urlbase_falls_back_to_location",
                     "<root><URLBase>not a url</URLBase><device>"
                     "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                     "<serviceList><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
                     "</serviceType><controlURL>ctl/IP</controlURL></service></serviceList>"
                     "</device></root>",
                     "http://192.168.1.1/d.xml", d});
  }
  {
    // A control URL that would end the request line is never kept.
    UpnpDescription d;
    // The references decode to CR and LF, so the check has to see the decoded text. The service is
    // dropped but the gateway is still returned, with no services.
    cases.push_back({"control_url_with_crlf_dropped",
                     MinimalIgd("<serviceList><service><serviceType>urn:x:WANIPConnection:1</serviceType>"
                                "<controlURL>/ctl&#13;&#10;Host: evil</controlURL></service></serviceList>"),
                     "http://192.168.1.1/d.xml", d});
  }
  return cases;
}

TEST(UpnpDescriptionTest, ParseDescriptionTable) {
  for (const auto& c : DescriptionCases()) {
    const auto location = Util::ParseAbsoluteUrl(c.location);
    ASSERT_TRUE(location.has_value()) << c.name;
    const auto parsed = UpnpParsers::ParseDescription(c.xml, *location);
    EXPECT_EQ(parsed, c.expected) << c.name << "\n got: " << (parsed ? ToString(*parsed) : "none");
  }
}

TEST(UpnpDescriptionTest, FindServiceTakesCallersPreference) {
  UpnpDescription d;
  // PPP stands before IP here, so a lookup by document order would give a different result from
  // the caller's order, which puts IP first.
  d.Services = {
      Service("urn:schemas-upnp-org:service:WANPPPConnection:1", "http://192.168.1.1/ppp"),
      Service("URN:Schemas-UPnP-org:service:wanipconnection:2", "http://192.168.1.1/ip"),
      Service("urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1", "http://192.168.1.1/cmn"),
  };
  // These carry no version at the end: the lookup matches WANIPConnection with version 2 and in
  // another case.
  constexpr std::array<std::string_view, 2> connection = {"urn:schemas-upnp-org:service:WANIPConnection",
                                                          "urn:schemas-upnp-org:service:WANPPPConnection"};
  constexpr std::array<std::string_view, 1> dsl = {"urn:schemas-upnp-org:service:WANDSLInterfaceConfig"};
  constexpr std::array<std::string_view, 1> ppp = {"urn:schemas-upnp-org:service:WANPPPConnection"};

  const auto ip = UpnpParsers::FindService(d, connection);
  ASSERT_TRUE(ip.has_value());
  EXPECT_EQ(ip->ControlUrl.Text(), "http://192.168.1.1/ip");
  EXPECT_EQ(UpnpParsers::FindService(d, ppp)->ControlUrl.Text(), "http://192.168.1.1/ppp");
  EXPECT_FALSE(UpnpParsers::FindService(d, dsl).has_value());

  // Removes the IP service, so the same preference list falls through to its second choice, PPP.
  d.Services.erase(d.Services.begin() + 1);
  EXPECT_EQ(UpnpParsers::FindService(d, connection)->ControlUrl.Text(), "http://192.168.1.1/ppp");
}

TEST(UpnpDescriptionTest, RecordText) {
  UpnpDescription d;
  d.Manufacturer = "M";
  d.Firmware = "1.0";
  d.Services = {Service("urn:x:WANIPConnection:1", "http://192.168.1.1/ip")};
  // Absent fields print as nothing after the equals sign.
  EXPECT_EQ(ToString(d),
            "UpnpDescription { Manufacturer = M, ModelName = , ModelNumber = , Firmware = 1.0, Services = "
            "[UpnpService { ServiceType = urn:x:WANIPConnection:1, ControlUrl = http://192.168.1.1/ip }] }");
}

TEST(UpnpDescriptionTest, EveryTruncationIsRefused) {
  // A body cut short anywhere (a stalled or capped transfer) never yields a description.
  const std::string xml = Fixture("upnp_description_urlbase_foreign_host.xml");
  const auto location = Util::ParseAbsoluteUrl("http://192.168.1.1:5000/gatedesc.xml");
  // Without this check the loop could pass just because the full text is refused as well.
  ASSERT_TRUE(UpnpParsers::ParseDescription(xml, *location).has_value());
  const auto end = xml.rfind("</root>");
  // n is the length kept: the cuts run from the empty text to one byte short of where the closing
  // root tag starts.
  for (std::size_t n = 0; n < end; ++n)
    EXPECT_FALSE(UpnpParsers::ParseDescription(xml.substr(0, n), *location).has_value()) << n;
}

struct XmlTextCase {
  std::string name;
  std::string xml;
  std::string childName;
  std::optional<std::string> expected;
};

TEST(UpnpXmlTest, ChildTextTable) {
  // Text is joined from nested elements and CDATA, with comments left out, and trimmed at the ends
  // afterwards, so the blank before the & in the first row stays while the outer ones go. Trimming
  // covers U+00A0 and U+3000, not just ASCII blanks. In the last row the bytes C3 A9 come back
  // unchanged; read as ISO-8859-1 they would turn into two characters.
  const std::vector<XmlTextCase> cases = {
      {"descendant_text_and_cdata", "<r><a> x<b>y</b><![CDATA[<z>]]> &amp; </a></r>", "a", "xy<z> &"},
      {"first_of_several", "<r><a>1</a><a>2</a></r>", "a", "1"},
      {"not_a_grandchild", "<r><x><a>1</a></x></r>", "a", std::nullopt},
      {"blank_is_absent", "<r><a> \t\n </a></r>", "a", std::nullopt},
      {"unicode_blanks_trimmed", "<r><a>\xC2\xA0v\xE3\x80\x80</a></r>", "a", "v"},
      {"case_sensitive_name", "<r><A>1</A></r>", "a", std::nullopt},
      {"comments_not_text", "<r><a>1<!-- 2 -->3</a></r>", "a", "13"},
      {"character_reference", "<r><a>&#x48;i</a></r>", "a", "Hi"},
      {"declared_encoding_ignored", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a>\xC3\xA9</a></r>", "a",
       "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    const auto doc = UpnpParsers::LoadXml(c.xml);
    ASSERT_TRUE(doc.has_value()) << c.name;
    EXPECT_EQ(UpnpParsers::ChildText(doc->Root(), c.childName), c.expected) << c.name;
  }
}

TEST(UpnpXmlTest, RefusedDocuments) {
  // A DOCTYPE is refused even when it declares no entities. The last row holds MaxBytes blanks
  // plus 7 bytes of tags, so it is over the cap although well formed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"doctype_internal_subset", "<!DOCTYPE r [<!ENTITY e \"x\">]><r>&e;</r>"},
      {"doctype_external", "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r/>"},
      {"doctype_bare", "<!DOCTYPE r><r/>"},
      {"two_roots", "<r/><r/>"},
      {"unclosed", "<r>"},
      {"text_only", "hello"},
      {"invalid_utf8", "<r>\xFF</r>"},
      {"over_size_cap", "<r>" + std::string(XmlDocument::MaxBytes, ' ') + "</r>"},
  };
  for (const auto& [name, xml] : cases) EXPECT_FALSE(UpnpParsers::LoadXml(xml).has_value()) << name;
}

TEST(UpnpXmlTest, DeepNestingIsWalkedWithoutRecursion) {
  // At 7 bytes a level the text is about 350 KB, which must stay below MaxBytes if the depth is
  // raised. Using one stack frame per level could exhaust the stack while loading, walking or
  // releasing the tree.
  constexpr int depth = 50000;
  std::string xml;
  for (int i = 0; i < depth; ++i) xml += "<e>";
  xml += "deep";
  for (int i = 0; i < depth; ++i) xml += "</e>";
  const auto doc = UpnpParsers::LoadXml(xml);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Root().Text(), "deep");
  // The root does not count as its own descendant, hence 49999.
  EXPECT_EQ(doc->Root().Descendants().size(), static_cast<std::size_t>(depth - 1));
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
