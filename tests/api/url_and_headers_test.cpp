/*
 * Checks the text helpers of the API layer with fixed input and no server: cutting a URL, judging
 * product lists and header values, building the user agent and printing a result. The user agent
 * test ties them together, since the text built from arbitrary system names must also be split by
 * ProductTokens and accepted by the CheckApi constructor. Builder and checks therefore have to
 * agree on escaping and nesting.
 */
#include <gtest/gtest.h>

#include "api/check_api.h"
#include "api/header_values.h"

namespace Halvorn::Client::Api {
namespace {

TEST(ViaOf, IsTheUrlCutAfterItsAuthority) {
  EXPECT_EQ(ViaOf("https://zelvra.test:8445/v1/start"), "https://zelvra.test:8445");
  // The colons inside the brackets belong to the address; only the one after them starts the port.
  EXPECT_EQ(ViaOf("https://[::1]:8445/v1/dns/abc"), "https://[::1]:8445");
}

TEST(HeaderValues, ProductLists) {
  for (const char* ok :
       {"ZelvraCheck/1.0.0 (Debian GNU/Linux 12 (bookworm) x86_64)", "ZelvraCheck/1.0.0 (macOS 14.5 (23F79); arm64)",
        "a", "a/1 b/2", "Mozilla/5.0 (compatible; ZelvraCheck/1.0)", "x/1 (caf\xc3\xa9)"})
    EXPECT_TRUE(IsProductList(ok)) << ok;
  // A comment must close exactly as often as it opens and may hold no line break; a separator with
  // no product after it is refused too.
  for (const char* bad :
       {"", " a/1", "a/1 ", "a/", "/1", "a/1 (open", "a/1 (x))", "a/1 (x\r\nInjected: y)", "a b\n", "a,b", "a/1 (x\\"})
    EXPECT_FALSE(IsProductList(bad)) << bad;
}

// The operating system's own text goes into the user agent's comment; whatever it holds, the
// user agent stays one product and one comment, and the client takes it.
TEST(UserAgent, AnyOsTextGivesOneProductAndOneComment) {
  const std::string deep = std::string(20, '(') + "x" + std::string(20, ')');
  struct Row {
    std::string name, version, os, expected;
  };
  // Of the 20 levels the outer 8 stay as they are and the inner 12 are escaped, so the nesting
  // stays bounded and still balanced.
  std::string nested = std::string(8, '(');
  for (int i = 0; i < 12; ++i) nested += "\\(";
  nested += "x";
  for (int i = 0; i < 12; ++i) nested += "\\)";
  nested += std::string(8, ')');
  // A closing bracket pairs with the nearest opening one, and what has no partner is escaped.
  // Characters outside ASCII become one question mark each, not one per byte: the three bytes E2
  // 9C 93 give a single one.
  const std::vector<Row> rows{
      {"Plain", "1.2.3", "Debian GNU/Linux 12 (bookworm, x64)", "ZelvraCheck/1.2.3 (Debian GNU/Linux 12 (bookworm, x64))"},
      {"UnclosedOpen", "1.2.3", "Linux (custom (x64)", "ZelvraCheck/1.2.3 (Linux \\(custom (x64))"},
      {"UnclosedOpenAlone", "1.2.3", "Linux (custom", "ZelvraCheck/1.2.3 (Linux \\(custom)"},
      {"StrayClose", "1.2.3", "Linux) x (x64)", "ZelvraCheck/1.2.3 (Linux\\) x (x64))"},
      {"TwentyNested", "1.2.3", deep, "ZelvraCheck/1.2.3 (" + nested + ")"},
      {"Backslashes", "1.2.3", "Win\\dows\\ (x64)", "ZelvraCheck/1.2.3 (Win\\\\dows\\\\ (x64))"},
      {"Controls", "1.2.3", "Evil\x1b[2J\r\nX-Injected: 1\x7f\t", "ZelvraCheck/1.2.3 (Evil?[2J??X-Injected: 1?" "?)"},
      {"NonAscii", "1.2.3", "Ubuntu \xc3\xa9 \xe2\x9c\x93 (x64)", "ZelvraCheck/1.2.3 (Ubuntu ? ? (x64))"},
      {"NotUtf8", "1.2.3", "Caf\xe9 OS", "ZelvraCheck/1.2.3 (Caf? OS)"},
      {"Empty", "1.2.3", "", "ZelvraCheck/1.2.3 ()"},
      {"VersionNoToken", "1.0 beta/2", "x", "ZelvraCheck/1.0-beta-2 (x)"},
      {"VersionEmpty", "", "x", "ZelvraCheck/0.0.0 (x)"},
  };
  for (const auto& r : rows) {
    const std::string agent = MakeUserAgent(r.version, r.os);
    EXPECT_EQ(agent, r.expected) << r.name;
    const auto tokens = ProductTokens(agent);
    ASSERT_TRUE(tokens) << r.name << ": " << agent;
    EXPECT_EQ(tokens->size(), 2u) << r.name << ": " << agent;
    EXPECT_NO_THROW(CheckApi(ServerSet{}, agent, std::make_shared<FamilyPolicy>())) << r.name;
  }
}

TEST(HeaderValues, SafeValuesCarryNoLineBreaks) {
  EXPECT_TRUE(IsSafeHeaderValue("https://portal.example"));
  EXPECT_TRUE(IsSafeHeaderValue(""));
  // The explicit length 3 keeps the zero byte in the string; without it the text would end at "a"
  // and be accepted.
  for (std::string bad :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f"), std::string(" a")})
    EXPECT_FALSE(IsSafeHeaderValue(bad));
}

}  // namespace
}  // namespace Halvorn::Client::Api

namespace Halvorn::Client::Api {
namespace {

// Reached and Ok are printed but not passed in; they follow from the other members, here false
// where neither value nor status exists.
TEST(ApiResultText, NamesEveryMemberAndLeavesAbsentOnesEmpty) {
  ApiResult<std::string> ok{std::string("body"), 200, std::nullopt, "https://zelvra.test:8445"};
  EXPECT_EQ(
      ToString(ok),
      "ApiResult { Value = body, Status = 200, Error = , Via = https://zelvra.test:8445, Reached = True, Ok = True }");
  ApiResult<std::string> failed{std::nullopt, std::nullopt, std::string("refused, then refused"),
                                "https://v4.zelvra.test:9"};
  EXPECT_EQ(ToString(failed),
            "ApiResult { Value = , Status = , Error = refused, then refused, "
            "Via = https://v4.zelvra.test:9, Reached = False, Ok = False }");
  EXPECT_EQ(ok, (ApiResult<std::string>{std::string("body"), 200, std::nullopt, "https://zelvra.test:8445"}));
  EXPECT_NE(ok, failed);
}

}  // namespace
}  // namespace Halvorn::Client::Api
