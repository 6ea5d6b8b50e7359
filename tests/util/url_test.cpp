#include "util/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace Halvorn::Client::Util {
namespace {

// ---- RFC 3986 reading and resolution (UPnP locations and control URLs) ----------------------

struct ResolveCase {
  std::string reference;
  // Nullopt means the reference must be refused; it does not mean that the base is returned.
  std::optional<std::string> expected;
};

// RFC 3986 section 5.4: normal and abnormal examples against "http://a/b/c/d;p?q".
const std::vector<ResolveCase> kRfcCases = {
    {"g:h", "g:h"},
    {"g", "http://a/b/c/g"},
    {"./g", "http://a/b/c/g"},
    {"g/", "http://a/b/c/g/"},
    {"/g", "http://a/g"},
    {"//g", "http://g"},
    {"?y", "http://a/b/c/d;p?y"},
    {"g?y", "http://a/b/c/g?y"},
    {"#s", "http://a/b/c/d;p?q#s"},
    {"g#s", "http://a/b/c/g#s"},
    {"g?y#s", "http://a/b/c/g?y#s"},
    {";x", "http://a/b/c/;x"},
    {"g;x", "http://a/b/c/g;x"},
    {"g;x?y#s", "http://a/b/c/g;x?y#s"},
    {"", "http://a/b/c/d;p?q"},
    {".", "http://a/b/c/"},
    {"./", "http://a/b/c/"},
    {"..", "http://a/b/"},
    {"../", "http://a/b/"},
    {"../g", "http://a/b/g"},
    {"../..", "http://a/"},
    {"../../", "http://a/"},
    {"../../g", "http://a/g"},
    {"../../../g", "http://a/g"},
    {"../../../../g", "http://a/g"},
    {"/./g", "http://a/g"},
    {"/../g", "http://a/g"},
    {"g.", "http://a/b/c/g."},
    {".g", "http://a/b/c/.g"},
    {"g..", "http://a/b/c/g.."},
    {"..g", "http://a/b/c/..g"},
    {"./../g", "http://a/b/g"},
    {"./g/.", "http://a/b/c/g/"},
    {"g/./h", "http://a/b/c/g/h"},
    {"g/../h", "http://a/b/c/h"},
    {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
    {"g;x=1/../y", "http://a/b/c/y"},
    {"g?y/./x", "http://a/b/c/g?y/./x"},
    {"g?y/../x", "http://a/b/c/g?y/../x"},
    {"g#s/./x", "http://a/b/c/g#s/./x"},
    {"g#s/../x", "http://a/b/c/g#s/../x"},
    // Strict parsing reads "http:g" as absolute; an http URL without a host is not usable here.
    {"http:g", std::nullopt},
};

// The base path is /b/c/d;p, and a relative path replaces its last segment: "../g" becomes
// /b/c/../g and then /b/g. Surplus ".." steps stop at the root, so "../../../g" is /g. An empty
// reference keeps the base query, "?y" replaces it and keeps the path, and dots inside a query or
// fragment are left alone.
TEST(UrlRfc3986, ResolvesRfc3986Examples) {
  const auto base = ParseAbsoluteUrl("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.has_value());
  EXPECT_EQ(base->Text(), "http://a/b/c/d;p?q");
  for (const auto& c : kRfcCases) {
    const auto resolved = ResolveUrl(*base, c.reference);
    if (!c.expected) {
      EXPECT_FALSE(resolved.has_value()) << c.reference;
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << c.reference;
    EXPECT_EQ(resolved->Text(), *c.expected) << c.reference;
  }
}

TEST(UrlRfc3986, ResolvesRouterControlUrls) {
  const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
      {"http://192.168.1.1:49000/igddesc.xml", "/igdupnp/control/WANIPConn1",
       "http://192.168.1.1:49000/igdupnp/control/WANIPConn1"},
      {"http://192.168.1.1:49000/igddesc.xml", "ctl/IPConn", "http://192.168.1.1:49000/ctl/IPConn"},
      {"http://192.168.1.1:5000/", "http://192.168.1.99/ctl", "http://192.168.1.99/ctl"},
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IP Conn", "http://192.168.1.1:5000/ctl/IP%20Conn"},
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl\r\nHost: evil", std::nullopt},
      {"http://192.168.1.1:5000/rootDesc.xml", "http://[::1/x", std::nullopt},
      {"http://192.168.1.1:5000/a/rootDesc.xml", "/..", "http://192.168.1.1:5000/"},
      {"http://192.168.1.1:5000/a/rootDesc.xml", "../../../ctl", "http://192.168.1.1:5000/ctl"},
  };
  for (const auto& [baseText, reference, expected] : cases) {
    const auto base = ParseAbsoluteUrl(baseText);
    ASSERT_TRUE(base.has_value()) << baseText;
    const auto resolved = ResolveUrl(*base, reference);
    ASSERT_EQ(resolved.has_value(), expected.has_value()) << reference;
    if (expected) {
      EXPECT_EQ(resolved->Text(), *expected) << reference;
    }
  }
}

struct ParseCase {
  std::string text;
  // When false, the remaining fields are placeholders that the loop does not compare.
  bool ok;
  std::string scheme;
  // Lower case, and without the brackets that an IPv6 host has in the URL text.
  std::string host;
  // The written port, or the default of the scheme when none is written or nothing follows the
  // colon: 80 for http, 443 for https.
  std::optional<std::uint16_t> effectivePort;
  // Path plus query, with "/" for an empty path, because a request line needs a non-empty target.
  std::string requestTarget;
  std::string normalized;
};

TEST(UrlRfc3986, ParsesAbsoluteUrls) {
  const std::vector<ParseCase> cases = {
      {"http://192.168.1.1:49000/igddesc.xml", true, "http", "192.168.1.1", 49000, "/igddesc.xml",
       "http://192.168.1.1:49000/igddesc.xml"},
      {"HTTP://Router.LAN:80/Desc.xml", true, "http", "router.lan", 80, "/Desc.xml", "http://router.lan/Desc.xml"},
      {"http://[FE80::1]:5000/d?x=1", true, "http", "fe80::1", 5000, "/d?x=1", "http://[fe80::1]:5000/d?x=1"},
      {"http://10.0.0.1", true, "http", "10.0.0.1", 80, "/", "http://10.0.0.1"},
      {"http://10.0.0.1:/a/./b/../c", true, "http", "10.0.0.1", 80, "/a/c", "http://10.0.0.1/a/c"},
      {"https://h/x", true, "https", "h", 443, "/x", "https://h/x"},
      {"/rootDesc.xml", false, "", "", std::nullopt, "", ""},
      {"192.168.1.1:5000/x", false, "", "", std::nullopt, "", ""},
      {"http:///x", false, "", "", std::nullopt, "", ""},
      {"http://a b/", false, "", "", std::nullopt, "", ""},
      {"http://a:99999/", false, "", "", std::nullopt, "", ""},
      {"http://a:8x/", false, "", "", std::nullopt, "", ""},
      {"http://a/\x01", false, "", "", std::nullopt, "", ""},
      {"http://[zz::1]/", false, "", "", std::nullopt, "", ""},
      {"http://[v1.x]/", false, "", "", std::nullopt, "", ""},
      {"", false, "", "", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    const auto url = ParseAbsoluteUrl(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (!url) continue;
    EXPECT_EQ(url->Scheme, c.scheme) << c.text;
    EXPECT_EQ(url->Host, c.host) << c.text;
    EXPECT_EQ(url->EffectivePort(), c.effectivePort) << c.text;
    EXPECT_EQ(url->RequestTarget(), c.requestTarget) << c.text;
    EXPECT_EQ(url->Text(), c.normalized) << c.text;
  }
  // Equal locations written differently compare equal after reading.
  EXPECT_EQ(ParseAbsoluteUrl("HTTP://192.168.1.1:80/x"), ParseAbsoluteUrl("http://192.168.1.1/x"));
}

// ---- http(s) request URLs -------------------------------------------------------------------

TEST(HttpUrl, ParsesServerUrls) {
  // Root is compared with Origin(): scheme, host and any non-default port, with brackets around
  // IPv6, while Host has none. Target drops the fragment, which is not sent to a server, and
  // encodes a blank as %20.
  const struct {
    const char* Url;
    const char* Root;
    const char* Host;
    int Port;
    const char* Target;
  } cases[] = {
      {"https://zelvra.test:8445", "https://zelvra.test:8445", "zelvra.test", 8445, "/"},
      {"HTTPS://Zelvra.TEST:8445/some/path?q=1#frag", "https://zelvra.test:8445", "zelvra.test", 8445,
       "/some/path?q=1"},
      {"https://[::1]:8445/x", "https://[::1]:8445", "::1", 8445, "/x"},
      {"https://127.0.0.1/", "https://127.0.0.1", "127.0.0.1", 443, "/"},
      {"http://h:80", "http://h", "h", 80, "/"},
      {"https://h:443/a b", "https://h", "h", 443, "/a%20b"},
  };
  for (const auto& c : cases) {
    auto u = ParseHttpUrl(c.Url);
    ASSERT_TRUE(u) << c.Url;
    EXPECT_EQ(u->Origin(), c.Root);
    EXPECT_EQ(u->Host, c.Host);
    EXPECT_EQ(u->EffectivePort(), c.Port);
    EXPECT_EQ(u->RequestTarget(), c.Target);
  }
}

TEST(HttpUrl, RefusesWhatIsNoServerUrl) {
  // The refusals cover another scheme, a missing scheme, a missing host, user info, ports outside
  // 1 to 65535, a port that is no number, a bad IPv6 literal, and line breaks or blanks in the
  // host.
  for (const char* bad : {"ftp://h/", "h:8445", "https://", "https://:8445", "https://u:p@h/", "https://h:0/",
                          "https://h:65536/", "https://h:x/", "https://[zz]:1/", "https://h\r\nX:1/", "https://a b/"})
    EXPECT_FALSE(ParseHttpUrl(bad)) << bad;
}

TEST(HttpUrl, ResolvesRedirectTargets) {
  // The last segment "abc" is what a relative target replaces. In the "//x/y" case the scheme
  // comes from here but port 8445 does not, so the target falls back to the https default.
  auto base = *ParseHttpUrl("https://h:8445/v1/result/abc");
  EXPECT_EQ(ResolveRedirect(base, "/v1/other")->ToString(), "https://h:8445/v1/other");
  EXPECT_EQ(ResolveRedirect(base, "def")->ToString(), "https://h:8445/v1/result/def");
  EXPECT_EQ(ResolveRedirect(base, "http://x:81/y")->ToString(), "http://x:81/y");
  EXPECT_EQ(ResolveRedirect(base, "//x/y")->ToString(), "https://x/y");
}

// ---- URLs from options and the environment --------------------------------------------------

TEST(OptionUrl, ParsesAndPrints) {
  auto v6 = ParseOptionUrl("https://[2001:DB8::1]:8445/v1?a=b#frag");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Kind, Url::HostKind::IPv6);
  EXPECT_EQ(v6->Host, "2001:db8::1");
  EXPECT_EQ(v6->HostText(), "[2001:db8::1]");
  EXPECT_EQ(v6->Path, "/v1");
  EXPECT_EQ(v6->QueryText(), "?a=b");
  EXPECT_EQ(v6->Origin(), "https://[2001:db8::1]:8445");
  // The new target replaces path and query together, so "/v1" and "?a=b" are gone while scheme,
  // host and port stay.
  EXPECT_EQ(WithRequestTarget(*v6, "/v1/start").ToString(), "https://[2001:db8::1]:8445/v1/start");

  auto plain = ParseOptionUrl("https://check.test:443");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->EffectivePort(), 443);
  // The default port is left out and the empty path is written as "/".
  EXPECT_EQ(plain->ToString(), "https://check.test/");
  EXPECT_EQ(ParseOptionUrl("http://check.test")->EffectivePort(), 80);
  EXPECT_EQ(ParseOptionUrl("http://127.0.0.1:8080/")->Kind, Url::HostKind::IPv4);
  // A host of digits and dots has to be a real IPv4 address, and 999 exceeds 255.
  EXPECT_FALSE(ParseOptionUrl("http://999.1.1.1/"));
  EXPECT_FALSE(ParseOptionUrl("http://[::1/"));
  EXPECT_FALSE(ParseOptionUrl("http://a.test/\x1b[2J"));
  // These bytes are well-formed UTF-8 for U+009B, a control character. Valid encoding is thus not
  // enough; control characters are refused beyond ASCII too.
  EXPECT_FALSE(ParseOptionUrl("http://a.test/\xC2\x9B"));
  // 0xC0 cannot occur in valid UTF-8, so the host is refused for its encoding.
  EXPECT_FALSE(ParseOptionUrl("http://\xC0\xAE.test/"));
  EXPECT_TRUE(
      ParseOptionUrl("http://b\xC3\xBC"
                     "cher.test/caf\xC3\xA9"));
}

// ---- one text, three readers: each caller keeps its own rules ----------------------------------

TEST(UrlReaders, EachKeepsItsOwnRules) {
  // One text and what each reader makes of it; nullopt means that reader refuses the text.
  struct Row {
    const char* Text;
    std::optional<std::string> Option;    // ParseOptionUrl(...)->ToString()
    std::optional<std::string> Http;      // ParseHttpUrl(...)->ToString()
    std::optional<std::string> Absolute;  // ParseAbsoluteUrl(...)->Text()
  };
  // The request reader alone refuses user info, port 0 and the ftp scheme. A host outside ASCII
  // passes only the option reader, which also leaves such path bytes as they are where the other
  // two percent-encode them. The fragment survives only in the RFC 3986 text, and that form alone
  // leaves an empty path without a slash.
  const Row rows[] = {
      // Only the request reader writes IPv6 hosts canonically; only the option reader refuses blanks.
      {"http://[2001:DB8:0:0::1]/x y", std::nullopt, "http://[2001:db8::1]/x%20y", "http://[2001:db8:0:0::1]/x%20y"},
      {"https://u@h/", "https://u@h/", std::nullopt, "https://u@h/"},
      // Digits and dots must be an IPv4 address only for options.
      {"http://999.1.1.1/", std::nullopt, "http://999.1.1.1/", "http://999.1.1.1/"},
      // Dot segments go only in RFC 3986 reading.
      {"http://h/a/../b", "http://h/a/../b", "http://h/a/../b", "http://h/b"},
      {"http://h:0/", "http://h:0/", std::nullopt, "http://h:0/"},
      {"http://caf\xC3\xA9.test/", "http://caf\xC3\xA9.test/", std::nullopt, std::nullopt},
      {"http://h/caf\xC3\xA9", "http://h/caf\xC3\xA9", "http://h/caf%C3%A9", "http://h/caf%C3%A9"},
      // The default port is left out of the text forms; RFC 3986 reading drops it altogether.
      {"https://h:443/p?q#f", "https://h/p?q", "https://h/p?q", "https://h/p?q#f"},
      {"ftp://h/x", "ftp://h/x", std::nullopt, "ftp://h/x"},
      {"HTTP://H", "http://h/", "http://h/", "http://h"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    const auto option = ParseOptionUrl(row.Text);
    const auto http = ParseHttpUrl(row.Text);
    const auto absolute = ParseAbsoluteUrl(row.Text);
    // Turning each result into an optional string checks refusal and text in one comparison.
    EXPECT_EQ(option ? std::optional(option->ToString()) : std::nullopt, row.Option);
    EXPECT_EQ(http ? std::optional(http->ToString()) : std::nullopt, row.Http);
    EXPECT_EQ(absolute ? std::optional(absolute->Text()) : std::nullopt, row.Absolute);
  }
  // A written default port is kept by the option reader (its Host header form leaves it out).
  EXPECT_EQ(ParseOptionUrl("https://h:443/")->Port, 443);
  EXPECT_EQ(ParseOptionUrl("https://h:443/")->Authority(), "h");
  EXPECT_FALSE(ParseAbsoluteUrl("https://h:443/")->Port);
}

// A server URL read from an option goes to the request form directly, as its text would
// through the request reader, so the client never writes it out and reads it again.
TEST(HttpUrl, RequestFormOfAnOptionUrlIsThatOfItsText) {
  for (const char* text : {"https://Zelvra.TEST:8445/some/path?q=1", "http://[2001:DB8:0:0::1]:8080/x",
                           "https://127.0.0.1/", "https://h:443/", "https://h/caf\xC3\xA9?x=\xC3\xA9",
                           "https://u:p@h/", "https://h:0/", "ftp://h/x", "https://caf\xC3\xA9.test/",
                           "https://h~x/", "http://h_1.test:1/"}) {
    SCOPED_TRACE(text);
    const auto option = ParseOptionUrl(text);
    ASSERT_TRUE(option);
    const auto direct = HttpRequestUrl(*option);
    const auto throughText = ParseHttpUrl(option->ToString());
    ASSERT_EQ(direct.has_value(), throughText.has_value());
    if (!direct) continue;
    EXPECT_EQ(direct->ToString(), throughText->ToString());
    EXPECT_EQ(direct->EffectivePort(), throughText->EffectivePort());
    EXPECT_EQ(direct->Kind, throughText->Kind);
  }
  EXPECT_EQ(HttpRequestUrl(*ParseOptionUrl("http://[2001:DB8::1]/"))->Host, "2001:db8::1");
  EXPECT_FALSE(HttpRequestUrl(*ParseOptionUrl("https://u@h/")));
}

}  // namespace
}  // namespace Halvorn::Client::Util
