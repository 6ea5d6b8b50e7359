/*
 * Exercises the text helpers around a server call: cutting a URL down to its origin, checking text
 * meant for HTTP headers, and printing a call's result. The header checks matter because a line
 * break in a value would start a new header line.
 */
#include <gtest/gtest.h>

#include "api/check_api.h"
#include "api/header_values.h"

namespace Halvorn::Client::Api {
namespace {

// The port and the brackets of an IPv6 literal stay, and the slash that starts the path goes.
TEST(ViaOf, IsTheUrlCutAfterItsAuthority) {
  EXPECT_EQ(ViaOf("https://zelvra.test:8445/v1/start"), "https://zelvra.test:8445");
  EXPECT_EQ(ViaOf("https://[::1]:8445/v1/dns/abc"), "https://[::1]:8445");
}

// Comments in parentheses may nest but have to be closed, and a product must come first. In the
// last bad value the backslash escapes nothing and the comment stays open.
TEST(HeaderValues, ProductLists) {
  for (const char* ok :
       {"ZelvraCheck/1.0.0 (Debian GNU/Linux 12 (bookworm) x86_64)", "ZelvraCheck/1.0.0 (macOS 14.5 (23F79); arm64)",
        "a", "a/1 b/2", "Mozilla/5.0 (compatible; ZelvraCheck/1.0)", "x/1 (caf\xc3\xa9)"})
    EXPECT_TRUE(IsProductList(ok)) << ok;
  for (const char* bad :
       {"", " a/1", "a/1 ", "a/", "/1", "a/1 (open", "a/1 (x))", "a/1 (x\r\nInjected: y)", "a b\n", "a,b", "a/1 (x\\"})
    EXPECT_FALSE(IsProductList(bad)) << bad;
}

TEST(HeaderValues, SafeValuesCarryNoLineBreaks) {
  EXPECT_TRUE(IsSafeHeaderValue("https://portal.example"));
  EXPECT_TRUE(IsSafeHeaderValue(""));
  // The length 3 is needed for the value with a zero byte: without it the string would end after
  // "a" and test nothing.
  for (std::string bad :
       {std::string("a\rb"), std::string("a\nb"), std::string("a\0b", 3), std::string("a\x7f"), std::string(" a")})
    EXPECT_FALSE(IsSafeHeaderValue(bad));
}

}  // namespace
}  // namespace Halvorn::Client::Api

namespace Halvorn::Client::Api {
namespace {

TEST(ApiResultText, NamesEveryMemberAndLeavesAbsentOnesEmpty) {
  ApiResult<std::string> ok{std::string("body"), 200, std::nullopt, "https://zelvra.test:8445"};
  EXPECT_EQ(
      ToString(ok),
      "ApiResult { Value = body, Status = 200, Error = , Via = https://zelvra.test:8445, Reached = True, Ok = True }");
  // No status goes with Reached = False and Ok = False.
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
