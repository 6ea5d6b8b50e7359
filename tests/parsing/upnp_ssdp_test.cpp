/*
 * Pins the discovery of a router over SSDP: the search text that is sent, the reading of a reply
 * into a location URL, and the test whether that location lies on a local network. A reply passes
 * through ParseSearchResponse first, and IsLocalLocation then judges a parsed URL against gateway
 * addresses and the machine's own addresses with their prefixes. NetworkOf, the masking step, is
 * checked alone at the end.
 */
#include "support/fixture.h"
#include "parsing/upnp_ssdp.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Halvorn::Client::Parsing {
namespace {

std::string Fixture(const std::string& name) { return ZcTest::Fixture("macos/" + name); }

TEST(UpnpSsdpTest, BuildSearchIsExact) {
  // The second argument becomes the MX value. The closing empty line ends the HTTP header block,
  // so a request without it would be incomplete.
  EXPECT_EQ(UpnpParsers::BuildSearch(UpnpParsers::SearchTargets[0], 2),
            "M-SEARCH * HTTP/1.1\r\n"
            "HOST: 239.255.255.250:1900\r\n"
            "MAN: \"ssdp:discover\"\r\n"
            "MX: 2\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "\r\n");
  EXPECT_EQ(UpnpParsers::SearchTargets[1], "urn:schemas-upnp-org:device:InternetGatewayDevice:2");
}

struct ReplyCase {
  std::string name;
  std::string reply;
  std::optional<std::string> location;
};

std::vector<ReplyCase> ReplyCases() {
  const std::string igd = Fixture("upnp_search_reply_igd.txt");
  // The replacement has the same 15 characters as "HTTP/1.1 200 OK", so only the status line
  // changes and the headers after it stay as they are in the fixture.
  auto lowerFirst = igd;
  lowerFirst.replace(0, 15, "http/1.1 200 ok");
  auto bareLf = igd;
  // Erases the CR of one CRLF pair per pass and searches again from the start; the loop ends when
  // no pair is left, with the LFs still in place.
  for (std::size_t p; (p = bareLf.find("\r\n")) != std::string::npos;) bareLf.erase(p, 1);
  // A location comes back only from a 200 reply that has both an absolute http URL and an ST
  // containing InternetGatewayDevice in any case. For a repeated header the last one counts, even
  // when it is worse: a good Location followed by an ftp one yields nothing. A line that starts
  // with its colon has no header name and is passed over.
  return {
      {"igd_fixture", igd, "http://192.168.1.1:49000/igddesc.xml"},
      {"rootdevice_st", Fixture("upnp_search_reply_rootdevice.txt"), std::nullopt},
      {"lower_case_status_line", lowerFirst, "http://192.168.1.1:49000/igddesc.xml"},
      {"bare_lf_lines", bareLf, "http://192.168.1.1:49000/igddesc.xml"},
      {"empty", "", std::nullopt},
      {"not_200",
       "HTTP/1.1 404 Not Found\r\nLOCATION: http://192.168.1.1/d.xml\r\nST: "
       "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n\r\n",
       std::nullopt},
      {"short_first_line", "HTTP/1.1 20\r\nLOCATION: http://192.168.1.1/d.xml\r\nST: InternetGatewayDevice\r\n",
       std::nullopt},
      {"notify_not_reply", "NOTIFY * HTTP/1.1\r\nLOCATION: http://192.168.1.1/d.xml\r\nNT: InternetGatewayDevice\r\n",
       std::nullopt},
      {"no_location", "HTTP/1.1 200 OK\r\nST: urn:schemas-upnp-org:device:InternetGatewayDevice:2\r\n\r\n",
       std::nullopt},
      {"relative_location", "HTTP/1.1 200 OK\r\nLocation: /igddesc.xml\r\nST: InternetGatewayDevice\r\n", std::nullopt},
      {"https_location", "HTTP/1.1 200 OK\r\nLocation: https://192.168.1.1/d.xml\r\nST: InternetGatewayDevice\r\n",
       std::nullopt},
      {"later_bad_location_clears",
       "HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1/d.xml\r\nLocation: ftp://192.168.1.1/d.xml\r\n"
       "ST: InternetGatewayDevice\r\n",
       std::nullopt},
      {"later_st_replaces",
       "HTTP/1.1 200 OK\r\nLocation: http://192.168.1.1/d.xml\r\nST: urn:schemas-upnp-org:device:"
       "InternetGatewayDevice:1\r\nST: upnp:rootdevice\r\n",
       std::nullopt},
      {"st_any_case_and_blanks",
       "HTTP/1.1 200 OK\r\n  location  :   http://192.168.1.1:1900/gw.xml  \r\nst:urn:x:internetgatewaydevice:1\r\n",
       "http://192.168.1.1:1900/gw.xml"},
      {"colon_at_line_start_ignored",
       "HTTP/1.1 200 OK\r\n:LOCATION: http://192.168.1.9/x\r\nLOCATION: http://192.168.1.1/d.xml\r\n"
       "ST: InternetGatewayDevice\r\n",
       "http://192.168.1.1/d.xml"},
      {"control_chars_in_location",
       "HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1/d\x01.xml\r\nST: InternetGatewayDevice\r\n", std::nullopt},
  };
}

TEST(UpnpSsdpTest, ParseSearchResponseTable) {
  for (const auto& c : ReplyCases()) {
    const auto location = UpnpParsers::ParseSearchResponse(c.reply);
    // Has to be an ASSERT: the comparison below dereferences c.location, which is empty for the
    // refused replies.
    ASSERT_EQ(location.has_value(), c.location.has_value()) << c.name;
    if (location) {
      EXPECT_EQ(location->Text(), *c.location) << c.name;
    }
  }
}

struct LocalCase {
  std::string name;
  std::string location;
  std::vector<std::string> gateways;
  std::vector<std::string> addresses;
  bool local;
};

TEST(UpnpSsdpTest, IsLocalLocationTable) {
  const std::vector<LocalCase> cases = {
      {"gateway_itself", "http://192.168.1.1:49000/d.xml", {"192.168.1.1"}, {}, true},
      {"same_network", "http://192.168.1.50/d.xml", {}, {"192.168.1.20/24"}, true},
      {"prefix_below_8", "http://192.168.1.50/d.xml", {}, {"192.168.1.20/4"}, false},
      {"prefix_above_32", "http://192.168.1.50/d.xml", {}, {"192.168.1.20/33"}, false},
      {"other_network", "http://10.0.0.1/d.xml", {}, {"192.168.1.20/24"}, false},
      {"ipv6_host", "http://[fe80::1]/d.xml", {"fe80::1"}, {"fe80::2/64"}, false},
      {"host_name", "http://router.local/d.xml", {"192.168.1.1"}, {"192.168.1.20/24"}, false},
      {"boundary_of_network", "http://192.168.1.255/d.xml", {}, {"192.168.1.20/24"}, true},
      {"just_outside_23", "http://192.168.2.1/d.xml", {}, {"192.168.0.20/23"}, false},
      {"inside_23", "http://192.168.1.1/d.xml", {}, {"192.168.0.20/23"}, true},
      {"ipv6_address_text_skipped", "http://192.168.1.50/d.xml", {}, {"fd00::1/8", "192.168.1.20/24"}, true},
      {"three_parts_skipped", "http://192.168.1.50/d.xml", {}, {"192.168.1.20/24/1"}, false},
      {"no_prefix_skipped", "http://192.168.1.50/d.xml", {}, {"192.168.1.20"}, false},
      {"prefix_not_number", "http://192.168.1.50/d.xml", {}, {"192.168.1.20/2x"}, false},
      {"prefix_32_exact", "http://192.168.1.20/d.xml", {}, {"192.168.1.20/32"}, true},
      {"gateway_text_unreadable", "http://192.168.1.1/d.xml", {"gateway"}, {}, false},
  };
  for (const auto& c : cases) {
    const auto url = Util::ParseAbsoluteUrl(c.location);
    ASSERT_TRUE(url.has_value()) << c.name;
    EXPECT_EQ(UpnpParsers::IsLocalLocation(*url, c.gateways, c.addresses), c.local) << c.name;
  }
}

TEST(UpnpSsdpTest, NetworkOfTable) {
  using boost::asio::ip::make_address_v4;
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {"192.168.1.20", 24, "192.168.1.0"},  {"10.1.2.3", 8, "10.0.0.0"},    {"172.16.5.4", 12, "172.16.0.0"},
      {"192.168.1.20", 32, "192.168.1.20"}, {"192.168.1.20", 0, "0.0.0.0"}, {"192.168.1.21", 31, "192.168.1.20"},
  };
  for (const auto& [address, prefix, network] : cases)
    EXPECT_EQ(UpnpParsers::NetworkOf(make_address_v4(address), prefix).to_string(), network)
        << address << "/" << prefix;
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
