#include "console/sanitize.h"

#include <gtest/gtest.h>

namespace Halvorn::Client::ConsoleUi {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

TEST(SanitizeTest, Table) {
  struct Row {
    std::string In;
    std::string Keep;     // line feeds kept
    std::string OneLine;  // line feeds replaced
  };
  const std::vector<Row> rows = {
      {"plain text", "plain text", "plain text"},
      {"a\nb", "a\nb", std::string("a") + R + "b"},
      {"tab\there", "tab here", "tab here"},
      {"\x1b[2J\x1b]0;title\x07", std::string(R) + "[2J" + R + "]0;title" + R,
       std::string(R) + "[2J" + R + "]0;title" + R},
      {"cr\rover", std::string("cr") + R + "over", std::string("cr") + R + "over"},
      {std::string("nul\0x", 5), std::string("nul") + R + "x", std::string("nul") + R + "x"},
      {"del\x7f", std::string("del") + R, std::string("del") + R},
      // C1 controls as code points (U+009B is a one-character CSI on some terminals).
      {"c1\xC2\x9B" "31m\xC2\x85", std::string("c1") + R + "31m" + R, std::string("c1") + R + "31m" + R},
      // Raw 8-bit bytes and broken UTF-8.
      {"raw\x9b" "x", std::string("raw") + R + "x", std::string("raw") + R + "x"},
      {"\xC3", R, R},
      {"\xC0\xAF", std::string(R) + R, std::string(R) + R},
      {"\xED\xA0\x80", std::string(R) + R + R, std::string(R) + R + R},
      // Printable non-ASCII stays as it is.
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC2\xA0", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC2\xA0",
       "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \xC2\xA0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.In);
    EXPECT_EQ(Sanitize(row.In), row.Keep);
    EXPECT_EQ(Sanitize(row.In, false), row.OneLine);
  }
}

TEST(SanitizeTest, CodePointsCountsCharactersNotBytes) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("M\xC3\xBCnchen"), 7u);
  EXPECT_EQ(CodePoints("\xE2\x9C\x93\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace Halvorn::Client::ConsoleUi
