/*
 * Pins the reading of absolute URLs and the resolving of references against them. ParseAbsoluteUrl
 * has to succeed first, since ResolveUrl takes the parsed base and not its text. Both return an
 * empty optional for input they refuse, and Text() writes a result in normalized form, which is
 * what the expectations here are compared with.
 */
#include "parsing/upnp_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace Halvorn::Client::Parsing {
namespace {

// An empty expected value means that ResolveUrl must refuse the reference.
struct ResolveCase {
    std::string reference;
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

TEST(UpnpUrlTest, ResolvesRfc3986Examples) {
    const auto base = ParseAbsoluteUrl("http://a/b/c/d;p?q");
    ASSERT_TRUE(base.has_value());
    // Checked before the table because the relative rows build on this path and query; a base
    // altered while reading would make them fail for the wrong reason.
    EXPECT_EQ(base->Text(), "http://a/b/c/d;p?q");
    for (const auto& c : kRfcCases) {
        // A relative path replaces what follows the last slash of the base path, then dot segments
        // are removed. For "../../../g" the merged path is /b/c/../../../g: the first two steps
        // drop c and b, the third finds nothing left to drop, and /g remains. Dots inside a query
        // or fragment are left alone.
        const auto resolved = ResolveUrl(*base, c.reference);
        if (!c.expected) {
            EXPECT_FALSE(resolved.has_value()) << c.reference;
            continue;
        }
        ASSERT_TRUE(resolved.has_value()) << c.reference;
        EXPECT_EQ(resolved->Text(), *c.expected) << c.reference;
    }
}

TEST(UpnpUrlTest, ResolvesRouterControlUrls) {
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"http://192.168.1.1:49000/igddesc.xml", "/igdupnp/control/WANIPConn1",
         "http://192.168.1.1:49000/igdupnp/control/WANIPConn1"},
        {"http://192.168.1.1:49000/igddesc.xml", "ctl/IPConn", "http://192.168.1.1:49000/ctl/IPConn"},
        {"http://192.168.1.1:5000/", "http://192.168.1.99/ctl", "http://192.168.1.99/ctl"},
        {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IP Conn", "http://192.168.1.1:5000/ctl/IP%20Conn"},
        {"http://192.168.1.1:5000/rootDesc.xml", "/ctl\r\nHost: evil", std::nullopt},
        {"http://192.168.1.1:5000/rootDesc.xml", "http://[::1/x", std::nullopt},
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

// In rows with ok false the remaining fields are fillers; the loop moves on before comparing them.
struct ParseCase {
    std::string text;
    bool ok;
    std::string scheme;
    std::string host;
    std::optional<std::uint16_t> effectivePort;
    std::string requestTarget;
    std::string normalized;
};

TEST(UpnpUrlTest, ParsesAbsoluteUrls) {
    const std::vector<ParseCase> cases = {
        {"http://192.168.1.1:49000/igddesc.xml", true, "http", "192.168.1.1", 49000, "/igddesc.xml",
         "http://192.168.1.1:49000/igddesc.xml"},
        {"HTTP://Router.LAN:80/Desc.xml", true, "http", "router.lan", 80, "/Desc.xml",
         "http://router.lan/Desc.xml"},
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

}  // namespace
}  // namespace Halvorn::Client::Parsing
