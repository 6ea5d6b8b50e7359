#include "platform/browser_opener.h"

#include <gtest/gtest.h>

namespace Halvorn::Client::Platform {
namespace {

TEST(BrowserOpenerTest, RefusesAnythingButAbsoluteHttpUrls) {
  for (std::string_view url : {"", "-https://x.test/", "--help", "file:///etc/passwd", "javascript:alert(1)",
                               "ftp://x.test/", "x.test/report", "/r/ABCD", "https://", "https://a b.test/",
                               "https://x.test/\n--flag", "https://x.test/\x1b[2J", "smb://x.test/share"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(IsOpenableUrl(url));
    EXPECT_FALSE(BrowserCommand(url, true, true));
    EXPECT_FALSE(BrowserCommand(url, false, true));
  }
}

TEST(BrowserOpenerTest, CommandPerPlatform) {
  const std::string url = "https://check.test:8445/r/ABCD?x=1&y=$(id);`id`";
  EXPECT_EQ(BrowserCommand(url, true, false), (std::vector<std::string>{"/usr/bin/open", url}));
  EXPECT_EQ(BrowserCommand(url, false, true), (std::vector<std::string>{"xdg-open", url}));
  EXPECT_FALSE(BrowserCommand(url, false, false));
  EXPECT_EQ(BrowserCommand("HTTP://x.test", false, true), (std::vector<std::string>{"xdg-open", "HTTP://x.test"}));
}

}  // namespace
}  // namespace Halvorn::Client::Platform
