/*
 * Checks the UTF-8 and ASCII text helpers: repair and validation, counting and cutting by code
 * point, case handling, trimming, splitting, and encoding. Inputs are written as raw bytes so that
 * broken sequences can be expressed beside good ones. One rule ties the Unicode tests together:
 * each malformed piece counts as one U+FFFD, in repair as in counting. The case helpers work on
 * ASCII letters alone, while trimming comes in an ASCII and a Unicode form that must stay
 * different.
 */
#include "util/text.h"

#include <gtest/gtest.h>

namespace Halvorn::Client::Util {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(ToValidUtf8, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Some literals are split in two because a hex escape takes in every hex digit that follows:
  // "\xBFb" would be read as one escape. The NUL row passes its length, since a std::string built
  // from a plain literal would end at the NUL.
  const Case cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"\x80", R},  // lone continuation byte
      {"a\xBF"
       "b",
       "a" + R + "b"},
      {"\xC3", R},      // truncated at the end
      {"\xE2\x82", R},  // one maximal subpart -> one U+FFFD
      {"\xF0\x9F\x98"
       "A",
       R + "A"},
      {"\xC0\xAF", R + R},                  // overlong lead bytes are never valid
      {"\xE0\x80\xAF", R + R + R},          // overlong three-byte form
      {"\xED\xA0\x80", R + R + R},          // UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"\xF5\x80", R + R},
      {"\xFF\xFE", R + R},
      {"\xE2\x28\xA1", R + "(" + R},
      {std::string("nul\0in", 6), std::string("nul\0in", 6)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(ToValidUtf8(c.in), c.out);
    // Repaired text must pass the validator, and the next check ties the two functions together
    // from the other side: input is valid exactly when the repair leaves it unchanged.
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
    EXPECT_EQ(IsValidUtf8(c.in), c.in == c.out);
  }
}

TEST(CodePointCount, CountsCharactersNotBytes) {
  EXPECT_EQ(CodePointCount(""), 0u);
  EXPECT_EQ(CodePointCount("abc"), 3u);
  EXPECT_EQ(CodePointCount("\xE2\x9C\x93 ok"), 4u);  // "✓ ok"
  EXPECT_EQ(CodePointCount("\xF0\x9F\x98\x80"), 1u);
  EXPECT_EQ(CodePointCount("\xE2\x82"), 1u);  // as after replacement
  // Neither byte can start a character, so they count as two, just as ToValidUtf8 turns them into
  // two U+FFFD.
  EXPECT_EQ(CodePointCount("\xC0\xAF"), 2u);
}

// The limit counts code points, not bytes: a limit of 2 keeps four bytes of "ééé" and five bytes
// of "a" plus an emoji. A limit beyond the end returns the text whole, and 0 returns nothing.
TEST(FirstCodePoints, CutsOnCodePoints) {
  EXPECT_EQ(std::string(FirstCodePoints("abcdef", 4)), "abcd");
  EXPECT_EQ(std::string(FirstCodePoints("abc", 4)), "abc");
  // Two-byte and four-byte characters stay whole.
  EXPECT_EQ(std::string(FirstCodePoints("\xc3\xa9\xc3\xa9\xc3\xa9", 2)), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(std::string(FirstCodePoints("a\xf0\x9f\x93\x9e"
                                        "b",
                                        2)),
            "a\xf0\x9f\x93\x9e");
  EXPECT_EQ(std::string(FirstCodePoints("", 0)), "");
  EXPECT_EQ(std::string(FirstCodePoints("abc", 0)), "");
}

TEST(AsciiLower, OnlyAsciiLettersChange) {
  EXPECT_EQ(AsciiLower("HeLLo-World_42"), "hello-world_42");
  EXPECT_EQ(AsciiLower("\xC3\x84"
                       "B"),
            "\xC3\x84"
            "b");                   // "ÄB": Ä unchanged
  EXPECT_EQ(AsciiLower("I"), "i");  // never the Turkish dotless i
  EXPECT_EQ(AsciiUpper("mixed Case"), "MIXED CASE");
  EXPECT_TRUE(EqualsIgnoreAsciiCase("--SITES", "--sites"));
  EXPECT_FALSE(EqualsIgnoreAsciiCase("--site", "--sites"));
  EXPECT_TRUE(ContainsIgnoreAsciiCase("Request Timeout for icmp_seq", "TIMEOUT"));
  // An empty needle is contained in any text, as with std::string::find.
  EXPECT_TRUE(ContainsIgnoreAsciiCase("anything", ""));
  EXPECT_FALSE(ContainsIgnoreAsciiCase("\xC3\xA4", "\xC3\x84"));  // "ä" is no "Ä" here
  EXPECT_TRUE(StartsWithIgnoreAsciiCase("Proxy Server: x", "proxy server"));
  EXPECT_FALSE(StartsWithIgnoreAsciiCase("Proxy", "proxy server"));
  EXPECT_TRUE(StartsWithIgnoreAsciiCase("", ""));
}

TEST(Trim, AsciiAndUnicodeWhitespace) {
  EXPECT_EQ(TrimUnicode("  a b \t\r\n"), "a b");
  EXPECT_EQ(TrimUnicode("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP and ideographic space
  EXPECT_EQ(TrimUnicode("\xE2\x80\x83y\xE2\x80\xAF"), "y");
  EXPECT_EQ(TrimUnicode("\xC3\xA9"), "\xC3\xA9");  // a non-space multi-byte character stays
  EXPECT_EQ(TrimUnicode(""), "");
  EXPECT_EQ(TrimUnicode(" \t "), "");
  EXPECT_EQ(TrimStartUnicode("  x "), "x ");
  EXPECT_EQ(TrimEndUnicode("  x "), "  x");
  // The no-break space is two bytes outside ASCII, so the ASCII form leaves it and removes just
  // the trailing blank.
  EXPECT_EQ(TrimAscii("\xC2\xA0x "), "\xC2\xA0x");
}

TEST(Trim, AsciiTrimsTheSixAsciiSpacesOnly) {
  EXPECT_EQ(TrimAscii(" \t\n\v\f\ra b\r\f\v\n\t "), "a b");
  EXPECT_EQ(TrimAscii("x\xE3\x80\x80"), "x\xE3\x80\x80");  // ideographic space stays
  EXPECT_EQ(TrimAscii(""), "");
  EXPECT_EQ(TrimAscii("\r\n"), "");
}

TEST(SplitLines, LineEnds) {
  using V = std::vector<std::string_view>;
  struct Case {
    std::string_view in;
    V dropCr;
    V keepCr;
  };
  // A line feed ends a line and does not open another, so "a\r\nb\r\n" gives two lines and the
  // empty text none. The dropping form removes a CR at the end of the last line even when no line
  // feed follows.
  const Case cases[] = {
      {"", {}, {}},
      {"a\nb", {"a", "b"}, {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}, {"a\r", "b\r"}},
      {"\n\n", {"", ""}, {"", ""}},
      {"a\r", {"a"}, {"a\r"}},
      {"a\r\r\nb", {"a\r", "b"}, {"a\r\r", "b"}},  // only one CR goes
      {"\r\n", {""}, {"\r"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitLinesDropCr(c.in), c.dropCr) << c.in;
    EXPECT_EQ(SplitLinesKeepCr(c.in), c.keepCr) << c.in;
  }
}

TEST(SplitBlanks, BlanksTabsAndCarriageReturns) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(SplitBlanks(""), V{});
  // Runs of separators yield no empty pieces, so text made of separators alone gives an empty
  // list.
  EXPECT_EQ(SplitBlanks(" \t\r "), V{});
  EXPECT_EQ(SplitBlanks("  a\tb  c\r"), (V{"a", "b", "c"}));
  EXPECT_EQ(SplitBlanks("a\nb"), V{"a\nb"});  // a line feed is no separator
}

TEST(AppendUtf8, EncodesAndRejectsSurrogates) {
  std::string s;
  AppendUtf8(s, U'A');
  AppendUtf8(s, 0x20AC);
  AppendUtf8(s, 0x1F600);
  // A surrogate has no UTF-8 form. U+FFFD is appended in its place, so the string stays valid and
  // decoding shows 0xFFFD as the fourth character.
  AppendUtf8(s, 0xD800);
  EXPECT_EQ(s, "A\xE2\x82\xAC\xF0\x9F\x98\x80" + R);
  EXPECT_EQ(DecodeUtf8(s), (std::u32string{U'A', 0x20AC, 0x1F600, 0xFFFD}));
}

}  // namespace
}  // namespace Halvorn::Client::Util
