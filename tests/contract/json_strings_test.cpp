// Escaping on write, unescaping and UTF-8 checks on read.
#include <gtest/gtest.h>

#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

// Writes the text through ApiError and cuts the JSON wrapper off again: {"error":" takes 10
// characters and "} takes 2, so 12 come off in all. This holds only while error is the sole member
// that WriteCompact emits for an otherwise empty ApiError.
std::string Escaped(std::string_view text) {
  ApiError e;
  e.Error = std::string(text);
  const std::string s = WriteCompact(e);  // {"error":"..."}
  return s.substr(10, s.size() - 12);
}

TEST(JsonStrings, EscapingTable) {
  struct Case {
    std::string_view In, Out;
  };
  const Case cases[] = {
      {"a<b & 'c' \"d\"", R"(a\u003Cb \u0026 \u0027c\u0027 \u0022d\u0022)"},
      {"\t", R"(\t)"},
      {"\x7f", R"(\u007F)"},
      {"\b\f\n\r", R"(\b\f\n\r)"},
      {std::string_view("\x00\x01\x1f", 3), R"(\u0000\u0001\u001F)"},
      {"\\", R"(\\)"},
      {"/", "/"},
      {"+`>", R"(\u002B\u0060\u003E)"},
      {"é", R"(\u00E9)"},
      {"日本", R"(\u65E5\u672C)"},
      {"\xF0\x9F\x98\x80", R"(\uD83D\uDE00)"},
      {"plain ASCII text 0-9 ~!@#$%^*()_=[]{}|;:,.?", "plain ASCII text 0-9 ~!@#$%^*()_=[]{}|;:,.?"},
      // Invalid UTF-8 never leaves as such: one U+FFFD per bad sequence.
      {"\xff", R"(\uFFFD)"},
      {"a\xC3", R"(a\uFFFD)"},
      {"\xE2\x82x", R"(\uFFFDx)"},
      {"\xED\xA0\x80", R"(\uFFFD\uFFFD\uFFFD)"},
      {"\xC0\xAF", R"(\uFFFD\uFFFD)"},
      {"\xF4\x90\x80\x80", R"(\uFFFD\uFFFD\uFFFD\uFFFD)"},
      {"\xF0\x9F\x98", R"(\uFFFD)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Out));
    EXPECT_EQ(Escaped(c.In), c.Out);
  }
}

TEST(JsonStrings, UnescapingTable) {
  struct Case {
    std::string_view Json;
    std::optional<std::string_view> Text;  // empty: a JSON error
  };
  // A lone or mismatched surrogate is an error on read, whereas bad bytes on write are replaced by
  // U+FFFD.
  const Case cases[] = {
      {R"("\u00e9")", "é"},
      {R"("\u00E9")", "é"},
      {R"("a\/b")", "a/b"},
      {R"("\"\\\b\f\n\r\t")", "\"\\\b\f\n\r\t"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {"\"日本\"", "日本"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\uD83D")", std::nullopt},
      {R"("\uDE00")", std::nullopt},
      {R"("\uD83Dx")", std::nullopt},
      {R"("\uD83D\u0041")", std::nullopt},
      {R"("\x41")", std::nullopt},
      {R"("\u12")", std::nullopt},
      {R"("\u12G4")", std::nullopt},
      {"\"a\tb\"", std::nullopt},
      {"\"a\nb\"", std::nullopt},
      {"\"\xff\"", std::nullopt},
      {"\"\xC3\"", std::nullopt},
      {"\"\xED\xA0\x80\"", std::nullopt},
      {"\"\xC0\xAF\"", std::nullopt},
      {"\"abc", std::nullopt},
      {"'abc'", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Json));
    // The fragment brings its own quotes, so a case can also leave them out or unbalanced: "abc
    // makes the closing brace part of an unterminated string.
    const std::string json = "{\"error\":" + std::string(c.Json) + "}";
    if (!c.Text) {
      EXPECT_THROW(Read<ApiError>(json), JsonError);
      continue;
    }
    const auto e = Read<ApiError>(json);
    ASSERT_TRUE(e && e->Error);
    EXPECT_EQ(*e->Error, *c.Text);
  }
}

TEST(JsonStrings, EscapedKeysMatchTheirTableKey) {
  const auto e = Read<ApiError>(R"({"\u0065rror":"x"})");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Error, "x");
  const auto skipped = Read<ApiError>(R"({"Error":"x"})");
  ASSERT_TRUE(skipped);
  EXPECT_EQ(skipped->Error, "");
}

TEST(JsonStrings, MapKeysAndRawStringsAreEscapedAgain) {
  const auto f = Read<ReportFinding>(R"({"values":{"<k>":"a\/b\u00e9"}})");
  ASSERT_TRUE(f);
  EXPECT_NE(WriteCompact(*f).find(R"("values":{"\u003Ck\u003E":"a/b\u00E9"})"), std::string::npos);
  const auto s = Read<ServerObservations>(R"({"mtu":[{"p\u00e9":"\/"}]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(WriteCompact(*s), R"({"addresses":[],"mtu":[{"p\u00E9":"/"}],"sites":[],"sip":[]})");
}

}  // namespace
}  // namespace Halvorn::Contracts
