#include <gtest/gtest.h>

#include "api/check_api.h"
#include "api/header_values.h"
#include "api/url_parts.h"

namespace Halvorn::Client::Api {
namespace {

TEST(UrlParts, ParsesServerUrls) {
    const struct {
        const char* Url;
        const char* Root;
        const char* Host;
        int Port;
        const char* Target;
    } cases[] = {
        {"https://zelvra.test:8445", "https://zelvra.test:8445", "zelvra.test", 8445, "/"},
        {"HTTPS://Zelvra.TEST:8445/some/path?q=1#frag", "https://zelvra.test:8445", "zelvra.test", 8445, "/some/path?q=1"},
        {"https://[::1]:8445/x", "https://[::1]:8445", "::1", 8445, "/x"},
        {"https://127.0.0.1/", "https://127.0.0.1", "127.0.0.1", 443, "/"},
        {"http://h:80", "http://h", "h", 80, "/"},
        {"https://h:443/a b", "https://h", "h", 443, "/a%20b"},
    };
    for (const auto& c : cases) {
        auto u = ParseUrl(c.Url);
        ASSERT_TRUE(u) << c.Url;
        EXPECT_EQ(u->Root(), c.Root);
        EXPECT_EQ(u->Host, c.Host);
        EXPECT_EQ(u->Port, c.Port);
        EXPECT_EQ(u->Target, c.Target);
    }
}

TEST(UrlParts, RefusesWhatIsNoServerUrl) {
    for (const char* bad : {"ftp://h/", "h:8445", "https://", "https://:8445", "https://u:p@h/", "https://h:0/",
                            "https://h:65536/", "https://h:x/", "https://[zz]:1/", "https://h\r\nX:1/", "https://a b/"})
        EXPECT_FALSE(ParseUrl(bad)) << bad;
}

TEST(UrlParts, ViaIsTheUrlCutAfterItsAuthority) {
    EXPECT_EQ(ViaOf("https://zelvra.test:8445/v1/start"), "https://zelvra.test:8445");
    EXPECT_EQ(ViaOf("https://[::1]:8445/v1/dns/abc"), "https://[::1]:8445");
}

TEST(UrlParts, ResolvesRedirectTargets) {
    auto base = *ParseUrl("https://h:8445/v1/result/abc");
    EXPECT_EQ(ResolveLocation(base, "/v1/other")->ToString(), "https://h:8445/v1/other");
    EXPECT_EQ(ResolveLocation(base, "def")->ToString(), "https://h:8445/v1/result/def");
    EXPECT_EQ(ResolveLocation(base, "http://x:81/y")->ToString(), "http://x:81/y");
    EXPECT_EQ(ResolveLocation(base, "//x/y")->ToString(), "https://x/y");
}

TEST(HeaderValues, ProductLists) {
    for (const char* ok : {"ZelvraCheck/1.0.0 (Debian GNU/Linux 12 (bookworm) x86_64)", "ZelvraCheck/1.0.0 (macOS 14.5 (23F79); arm64)",
                           "a", "a/1 b/2", "Mozilla/5.0 (compatible; ZelvraCheck/1.0)", "x/1 (caf\xc3\xa9)"})
        EXPECT_TRUE(IsProductList(ok)) << ok;
    for (const char* bad : {"", " a/1", "a/1 ", "a/", "/1", "a/1 (open", "a/1 (x))", "a/1 (x\r\nInjected: y)",
                            "a b\n", "a,b", "a/1 (x\\"})
        EXPECT_FALSE(IsProductList(bad)) << bad;
}

TEST(HeaderValues, SafeValuesCarryNoLineBreaks) {
    EXPECT_TRUE(IsSafeHeaderValue("https://portal.example"));
    EXPECT_TRUE(IsSafeHeaderValue(""));
    for (std::string bad : {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f"), std::string(" a")})
        EXPECT_FALSE(IsSafeHeaderValue(bad));
}

}  // namespace
}  // namespace Halvorn::Client::Api
