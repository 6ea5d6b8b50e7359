// The JSON document for tool output and server replies, and a record type of another
// subsystem using the generic codec through its own table.
#include <gtest/gtest.h>

#include <cmath>

#include "contract/json_codec.h"
#include "contract/json_document.h"

namespace Halvorn::Contracts {
namespace {

TEST(JsonDocument, AccessorsAndLookup) {
  const JsonValue v =
      JsonValue::Parse(R"({"name":"en0","rssi":-61,"rate":866.7,"big":1e400,"frac":1.0,"on":true,"none":null,)"
                       R"("list":[1,"a"],"obj":{"k":"v"}})");
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(v.Size(), 9u);
  EXPECT_EQ(v.StringAt("name"), "en0");
  EXPECT_EQ(v.Int64At("rssi"), -61);
  EXPECT_EQ(v.Find("rssi")->AsInt32(), -61);
  EXPECT_EQ(v.DoubleAt("rate"), 866.7);
  EXPECT_EQ(v.Find("rate")->AsNumberText(), "866.7");
  // The document itself parses with 1e400 in it; the number gives nothing when it is asked for as
  // a double.
  EXPECT_FALSE(v.DoubleAt("big"));  // beyond the double range
  EXPECT_FALSE(v.Int64At("frac"));  // 1.0 is not an integer token
  EXPECT_EQ(v.BoolAt("on"), true);
  // A member holding null is still found. A missing key gives a null pointer instead, so callers
  // can tell the two apart.
  EXPECT_TRUE(v.Find("none")->IsNull());
  EXPECT_FALSE(v.StringAt("rssi"));    // wrong kind gives nothing
  EXPECT_EQ(v.Find("Name"), nullptr);  // case-sensitive
  EXPECT_EQ(v.Find("list")->Items().size(), 2u);
  // Asking a string for its items gives an empty list, so a loop over Items needs no check of the
  // kind first.
  EXPECT_TRUE(v.Find("name")->Items().empty());
  EXPECT_EQ(v.Find("obj")->StringAt("k"), "v");
  EXPECT_EQ(v.Members().front().Key, "name");
  // 2^32 is a valid integer token but does not fit, and the result is empty instead of wrapping
  // round to 0.
  EXPECT_EQ(JsonValue::Parse("4294967296").AsInt32(), std::nullopt);
}

TEST(JsonDocument, RepeatedKeysReplaceInPlaceAlsoInLargeObjects) {
  // A repeated key keeps the place of its first appearance and the value of its last: b stays at
  // index 0 and holds 3.
  const JsonValue small = ParseJson(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Members()[0].Key, "b");
  EXPECT_EQ(small.Int64At("b"), 3);
  std::string big = "{";
  // The text has 101 members, k0 to k99 and then k5 again, so 100 must remain. The second k5 also
  // turns a number into a string.
  for (int i = 0; i < 100; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  big += "\"k5\":\"again\"}";
  const JsonValue large = ParseJson(big);
  EXPECT_EQ(large.Size(), 100u);
  EXPECT_EQ(large.Members()[5].Key, "k5");
  EXPECT_EQ(large.StringAt("k5"), "again");
}

TEST(JsonDocument, BuildingAndWriting) {
  // A default value turns into an object at the first Set.
  JsonValue v;
  v.Set("z", "é<");
  v.Set("n", JsonValue::FromNumber(1e17));
  v.Set("i", JsonValue::FromNumber(-5));
  // This is 2^64 - 1, too large for a signed 64-bit integer and not exact as a double, so its
  // digits survive only if the unsigned type is kept.
  v.Set("u", JsonValue::FromNumber(std::uint64_t{18446744073709551615u}));
  v.Set("t", JsonValue::FromNumberText("1.50"));
  // Setting z again replaces its value in place, which is why z still comes first in the output.
  v.Set("z", true);
  // Set returns a reference to the stored value, so Push reaches the array inside v.
  v.Set("l", JsonValue::MakeArray()).Push(nullptr);
  v.Set("o", JsonValue::MakeObject());
  EXPECT_EQ(WriteCompact(v), R"({"z":true,"n":1E+17,"i":-5,"u":18446744073709551615,"t":1.50,"l":[null],"o":{}})");
  EXPECT_EQ(WriteIndented(v),
            "{\n  \"z\": true,\n  \"n\": 1E+17,\n  \"i\": -5,\n  \"u\": 18446744073709551615,\n  \"t\": 1.50,\n  "
            "\"l\": [\n    null\n  ],\n  \"o\": {}\n}");
  EXPECT_THROW(JsonValue::FromNumberText("1."), JsonError);
  EXPECT_THROW(JsonValue::FromNumber(std::nan("")), JsonError);
  // The byte 0xFF cannot occur in UTF-8. The writer replaces it, whereas the parser throws on
  // malformed bytes, as the "\xc3" case below shows.
  EXPECT_EQ(WriteCompact(JsonValue("a\xff")), R"("a\uFFFD")");
  EXPECT_EQ(ParseJson(WriteCompact(v)), v);
}

TEST(JsonDocument, StrictParsing) {
  for (std::string_view bad : {"", "[1,]", "{\"a\":1,}", "[1 2]", "// c\n1", "1 2", "tru", "[\"\\uD800\"]", "\"\xc3\"",
                               "NaN", "[01]", "{\"a\"}", "]"}) {
    SCOPED_TRACE(std::string(bad));
    EXPECT_THROW(ParseJson(bad), JsonError);
  }
  EXPECT_TRUE(ParseJson(" null ").IsNull());
  // The surrogate pair combines as 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, four bytes in UTF-8.
  EXPECT_EQ(ParseJson("\"\\ud83d\\ude00\"").AsString(), "\xF0\x9F\x98\x80");
}

// A record of another subsystem: a list of plain integers, a key that must not match "Token".
struct SessionLike {
  // Token starts with an empty text, while Address starts with none and is therefore left out when
  // written.
  Text Token{""};
  Text Address;
  std::int32_t IpVersion = 0;
  std::int32_t ProbePort = 0;
  // std::in_place makes the optional hold an empty vector, so a fresh record writes [] and the
  // list can be used at once.
  std::optional<std::vector<std::int32_t>> ProbeSizes{std::in_place};
  bool operator==(const SessionLike&) const = default;
};

}  // namespace

// A specialisation must be declared in a namespace that encloses the primary template, so the
// unnamed namespace is closed before it and reopened after. It must also come before the first
// Read<SessionLike>.
template <>
struct JsonTable<SessionLike> {
  using R = SessionLike;
  // Tuple order is the order in which the keys are written.
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Token>{"token"}, JsonField<R, &R::Address>{"address"}, JsonField<R, &R::IpVersion>{"ip_version"},
      JsonField<R, &R::ProbePort>{"probe_port"}, JsonField<R, &R::ProbeSizes>{"probe_sizes"});
};

namespace {

TEST(JsonCodec, OwnTableOfAnotherSubsystem) {
  // "Token" differs from "token" in case, so it is skipped like "extra" and does not replace
  // "abc".
  const auto s = Read<SessionLike>(R"({"token":"abc","ip_version":6,"Token":"no","extra":[1]})");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Token, "abc");
  EXPECT_EQ(s->IpVersion, 6);
  EXPECT_FALSE(s->Address);
  EXPECT_EQ(s->ProbePort, 0);
  EXPECT_TRUE(s->ProbeSizes->empty());
  EXPECT_EQ(WriteCompact(*s), R"({"token":"abc","ip_version":6,"probe_port":0,"probe_sizes":[]})");
  const auto sizes = Read<SessionLike>(R"({"probe_sizes":[1400,1500]})");
  ASSERT_TRUE(sizes);
  EXPECT_EQ(*sizes->ProbeSizes, (std::vector<std::int32_t>{1400, 1500}));
  // The elements are plain integers with no empty state, so null is refused, as is a quoted number
  // for ip_version.
  EXPECT_THROW(Read<SessionLike>(R"({"probe_sizes":[null]})"), JsonError);
  EXPECT_THROW(Read<SessionLike>(R"({"ip_version":"6"})"), JsonError);
}

}  // namespace
}  // namespace Halvorn::Contracts
