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
      {"c1\xC2\x9B"
       "31m\xC2\x85",
       std::string("c1") + R + "31m" + R, std::string("c1") + R + "31m" + R},
      // Raw 8-bit bytes and broken UTF-8.
      {"raw\x9b"
       "x",
       std::string("raw") + R + "x", std::string("raw") + R + "x"},
      {"\xC3", R, R},
      {"\xC0\xAF", std::string(R) + R, std::string(R) + R},
      {"\xED\xA0\x80", std::string(R) + R + R, std::string(R) + R + R},
      // Controls that reorder what the terminal shows, and the line and paragraph separators.
      {"ref \xE2\x80\xAE"
       "cba",
       std::string("ref ") + R + "cba", std::string("ref ") + R + "cba"},  // U+202E
      {"\xD8\x9C"
       "a\xE2\x80\x8E"
       "b\xE2\x80\x8F",
       std::string(R) + "a" + R + "b" + R, std::string(R) + "a" + R + "b" + R},  // U+061C, U+200E, U+200F
      {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", std::string(R) + R + R + R,
       std::string(R) + R + R + R},  // U+202A..U+202D
      {"\xE2\x81\xA6"
       "x\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9",
       std::string(R) + "x" + R + R + R, std::string(R) + "x" + R + R + R},  // U+2066..U+2069
      {"line\xE2\x80\xA8para\xE2\x80\xA9", std::string("line") + R + "para" + R,
       std::string("line") + R + "para" + R},  // U+2028, U+2029
      // Their neighbours stay: the joiners (emoji and many scripts need them), U+2065, U+206A,
      // U+2027, U+202F and U+200B.
      {"\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE0\xA4\x95\xE2\x80\x8C",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE0\xA4\x95\xE2\x80\x8C",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB \xE0\xA4\x95\xE2\x80\x8C"},
      {"\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\xA7\xE2\x80\xAF\xE2\x80\x8B",
       "\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\xA7\xE2\x80\xAF\xE2\x80\x8B",
       "\xE2\x81\xA5\xE2\x81\xAA\xE2\x80\xA7\xE2\x80\xAF\xE2\x80\x8B"},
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

TEST(SanitizeTest, LongTextsAreLeftOutWithANoteNeverCut) {
  const std::string limit(LongTextLimit, 'r');
  EXPECT_EQ(SanitizeBounded(limit), limit);
  EXPECT_EQ(SanitizeOrNote(limit), limit);
  // Counted in characters: 2,000 two-byte characters are still shown.
  std::string wide;
  for (std::size_t i = 0; i < LongTextLimit; ++i) wide += "\xC3\xBC";
  EXPECT_EQ(SanitizeBounded(wide), wide);
  const std::string reference(1000000, 'R');
  EXPECT_FALSE(SanitizeBounded(reference));
  EXPECT_EQ(SanitizeOrNote(reference), "(too long to show: 1000000 characters)");
  EXPECT_FALSE(SanitizeBounded(limit + "x"));
  EXPECT_EQ(SanitizeOrNote("a\x1b[2Jb\nc", true), std::string("a") + R + "[2Jb\nc");
}

TEST(SanitizeTest, CodePointsCountsCharactersNotBytes) {
  EXPECT_EQ(CodePoints(""), 0u);
  EXPECT_EQ(CodePoints("abc"), 3u);
  EXPECT_EQ(CodePoints("M\xC3\xBCnchen"), 7u);
  EXPECT_EQ(CodePoints("\xE2\x9C\x93\xF0\x9F\x98\x80"), 2u);
}

}  // namespace
}  // namespace Halvorn::Client::ConsoleUi
