// The reading rules: one value, nulls, unknown and repeated keys, raw values, depth.
#include <gtest/gtest.h>

#include <string>

#include "contract/json.h"
#include "contract/report.h"

namespace Halvorn::Contracts {
namespace {

// A root null is valid input and gives an empty optional, whereas malformed text throws, so
// callers have to handle both. Space, tab, carriage return and line feed may surround the value.
TEST(JsonRead, RootMustBeExactlyOneValue) {
  EXPECT_FALSE(Read<DiagnosticReport>("null").has_value());
  EXPECT_FALSE(Read<DiagnosticReport>("  null\n").has_value());
  EXPECT_TRUE(Read<DiagnosticReport>(" \t\r\n{}\n ").has_value());
  // Covers empty input, a second value or stray text after the first, cut-off or run-together
  // literals, comments, misplaced commas, missing colons or values, unquoted and single-quoted
  // names, and a leading byte order mark. The last few are valid JSON of the wrong kind for a
  // record, and an object that never closes.
  const std::string_view bad[] = {"",         "   ",
                                  "{} {}",    "{}x",
                                  "{}null",   "nul",
                                  "nullnull", "/*c*/{}",
                                  "{} // c",  "{\"schema_version\":1,}",
                                  "{,}",      "{\"a\" 1}",
                                  "{\"a\":}", "{'a':1}",
                                  "{a:1}",    "\xEF\xBB\xBF{}",
                                  "[]",       "\"x\"",
                                  "1",        "{"};
  for (auto text : bad) {
    SCOPED_TRACE(std::string(text));
    EXPECT_THROW(Read<DiagnosticReport>(text), JsonError);
  }
  // Lists of records and lists of text must keep the same comma rules as objects.
  EXPECT_THROW(Read<DiagnosticReport>(R"({"findings":[{},]})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"findings":[,{}]})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"client":{"tokens":["a" "b"]}})"), JsonError);
}

TEST(JsonRead, NullMakesFieldsAbsentAndTheyAreLeftOut) {
  // Explicit null clears even members that a fresh report has set, such as the server and the
  // collector's kind.
  const auto r = Read<DiagnosticReport>(R"({"findings":null,"server":null,"collector":{"kind":null}})");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Findings);
  EXPECT_FALSE(r->Server);
  EXPECT_FALSE(r->Collector->Kind);
  const std::string written = WriteCompact(*r);
  EXPECT_EQ(written.find("\"findings\""), std::string::npos);
  EXPECT_EQ(written.find("\"server\""), std::string::npos);
  // The first 33 bytes run up to the collector's opening brace, so nothing may be written between
  // it and the schema version.
  EXPECT_EQ(written.substr(0, 33), R"({"schema_version":1,"collector":{)");
  // The collector itself is present, so it is still written, as an empty object: its kind was
  // nulled, and the default "web" must not return.
  EXPECT_NE(written.find(R"("collector":{},)"), std::string::npos);
  // A report without "server" keeps the constructed one.
  const auto kept = Read<DiagnosticReport>(R"({"client":{}})");
  ASSERT_TRUE(kept && kept->Server);
  EXPECT_EQ(*kept->Server, ServerObservations{});
  // null inside lists gives absent elements.
  const auto hop = Read<TracerouteHop>(R"({"rtt_ms":[null]})");
  ASSERT_TRUE(hop);
  ASSERT_EQ(hop->RttMs->size(), 1u);
  EXPECT_FALSE(hop->RttMs->front());
  // The absent element is written as null, which keeps the list's length, while an absent member
  // is dropped with its key.
  EXPECT_EQ(WriteCompact(*hop), R"({"ttl":0,"rtt_ms":[null]})");
}

TEST(JsonRead, UnknownKeysAreSkippedWholeAtAnyLevel) {
  // The input sets traps for the skipping: a closing brace inside a string, a known key nested in
  // an unknown value, and "Schema_version", which differs in case and so must leave the 2 in
  // place.
  const auto r = Read<DiagnosticReport>(
      R"({"zzz":{"a":[1,{"b":null,"c":[[],{}]}],"d":"}"},"schema_version":2,)"
      R"("client":{"pings":[{"target":"x","extra":[1,2,{"x":true}],"sent":3}],"NEW":{}},)"
      R"("Schema_version":5,"yyy":[{"findings":[]}],"findings":[{"title":"T","more":{"a":1}}]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SchemaVersion, 2);
  ASSERT_EQ(r->Client->Pings->size(), 1u);
  EXPECT_EQ(r->Client->Pings->front()->Target, "x");
  EXPECT_EQ(r->Client->Pings->front()->Sent, 3);
  ASSERT_EQ(r->Findings->size(), 1u);
  EXPECT_EQ(r->Findings->front()->Title, "T");
  // Skipped values must still be valid JSON.
  EXPECT_THROW(Read<DiagnosticReport>(R"({"zzz":[1,]})"), JsonError);
  // Strings that are thrown away still have their escapes checked; \x is not a JSON escape.
  EXPECT_THROW(Read<DiagnosticReport>(R"({"zzz":"\x"})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"zzz":tru})"), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(R"({"zzz":01})"), JsonError);
  // A skipped number need not fit a double.
  EXPECT_NO_THROW(Read<DiagnosticReport>(R"({"zzz":1e400})"));
}

TEST(JsonRead, RepeatedKeysLastValueWins) {
  // The second collector has no version, so the "a" of the first must be gone, and its kind is the
  // default again.
  const auto r = Read<DiagnosticReport>(
      R"({"schema_version":2,"schema_version":3,"collector":{"version":"a"},"collector":{"os":"b"}})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SchemaVersion, 3);
  // A repeated record is read anew from its defaults, not merged.
  EXPECT_FALSE(r->Collector->Version);
  EXPECT_EQ(r->Collector->Os, "b");
  EXPECT_EQ(r->Collector->Kind, "web");
  // A list is replaced, never appended to.
  const auto c = Read<ClientObservations>(R"({"tokens":["a","b"],"tokens":["c"]})");
  ASSERT_TRUE(c);
  EXPECT_EQ(PresentValues(c->Tokens), (std::vector<std::string>{"c"}));
}

TEST(JsonRead, MapKeepsFirstInsertionPosition) {
  // The repeated "b" overwrites the value in the slot it already has, so the order stays b, a, c.
  // "c" is a key without a value: it counts towards the size and is written as null.
  const auto f = Read<ReportFinding>(R"({"values":{"b":"1","a":"2","b":"3","c":null}})");
  ASSERT_TRUE(f);
  ASSERT_EQ(f->Values->size(), 3u);
  EXPECT_EQ(f->Values->Entries()[0].first, "b");
  EXPECT_EQ(f->Values->Entries()[0].second, "3");
  EXPECT_EQ(f->Values->Entries()[1].first, "a");
  EXPECT_FALSE(f->Values->Entries()[2].second);
  EXPECT_EQ(
      WriteCompact(*f),
      R"({"code":"","severity":"info","area":"","title":"","observed_by":"server","values":{"b":"3","a":"2","c":null}})");
  EXPECT_THROW(Read<ReportFinding>(R"({"values":{"a":true}})"), JsonError);
  // Many keys (beyond the small-map scan), repeated ones still replacing in place.
  std::string many = R"({"values":{)";
  // Makes k0 to k4999, where the index of an entry equals the number in its key. The line after it
  // repeats k40 and k1, so the size must stay at 5000 and just those two values change.
  for (int i = 0; i < 5000; ++i) many += "\"k" + std::to_string(i) + "\":\"" + std::to_string(i) + "\",";
  many += R"("k40":"again","k1":null}})";
  const auto big = Read<ReportFinding>(many);
  ASSERT_TRUE(big);
  ASSERT_EQ(big->Values->size(), 5000u);
  EXPECT_EQ(big->Values->Entries()[40].second, "again");
  EXPECT_FALSE(big->Values->Entries()[1].second);
  EXPECT_EQ(big->Values->Entries()[4999].first, "k4999");
  EXPECT_THROW(Read<ReportFinding>(R"({"values":["a"]})"), JsonError);
  EXPECT_FALSE(Read<ReportFinding>(R"({"values":null})")->Values);
}

TEST(JsonRead, RawValuesKeepTheirText) {
  const std::string in =
      R"({"mtu":[{"size":1.50,"ok":true,"path":"a\/b","n":"\u00e9","z":-0.0e+00,"big":1e400,"nested":{"b":1,"a":[null,{}]}},3,null,"s",[1,2],false]})";
  const auto s = Read<ServerObservations>(in);
  ASSERT_TRUE(s);
  ASSERT_EQ(s->Mtu->size(), 6u);
  EXPECT_EQ(s->Mtu->front().Find("size")->AsNumberText(), "1.50");
  EXPECT_TRUE((*s->Mtu)[2].IsNull());
  EXPECT_EQ(
      WriteCompact(*s),
      R"({"addresses":[],"mtu":[{"size":1.50,"ok":true,"path":"a/b","n":"\u00E9","z":-0.0e+00,"big":1e400,"nested":{"b":1,"a":[null,{}]}},3,null,"s",[1,2],false],"sites":[],"sip":[]})");
  // rfind with start 0 can match nowhere but at the front, so this is a prefix test that does not
  // search the rest of the text.
  EXPECT_EQ(WriteIndented(*s).rfind(
                "{\n  \"addresses\": [],\n  \"mtu\": [\n    {\n      \"size\": 1.50,\n      \"ok\": true,", 0),
            0u);
  // Two objects and a number, written back unchanged.
  const auto two = Read<DiagnosticReport>(R"({"server":{"mtu":[{"a":1.0},{"b":[2.50]},7e1]}})");
  ASSERT_TRUE(two);
  EXPECT_NE(WriteCompact(*two).find(R"("mtu":[{"a":1.0},{"b":[2.50]},7e1])"), std::string::npos);
}

// Wraps inner in depth arrays: Nested(2, "1") gives [[1]].
std::string Nested(int depth, std::string_view inner = "") {
  return std::string(static_cast<std::size_t>(depth), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(depth), ']');
}

TEST(JsonRead, DepthLimitOf64) {
  EXPECT_NO_THROW(ParseJson(Nested(64)));
  EXPECT_THROW(ParseJson(Nested(65)), JsonError);
  // report (1) > server (2) > mtu (3) > raw: 61 more levels are allowed.
  auto mtu = [](int rawDepth) { return R"({"server":{"mtu":[)" + Nested(rawDepth) + "]}}"; };
  EXPECT_NO_THROW(Read<DiagnosticReport>(mtu(61)));
  EXPECT_THROW(Read<DiagnosticReport>(mtu(62)), JsonError);
  // Skipped values count too.
  EXPECT_NO_THROW(Read<DiagnosticReport>("{\"x\":" + Nested(63) + "}"));
  EXPECT_THROW(Read<DiagnosticReport>("{\"x\":" + Nested(64) + "}"), JsonError);
}

TEST(JsonRead, VeryDeepInputIsAnErrorNotACrash) {
  // The brackets are never closed, so an error is due in any case. What matters is that the depth
  // limit stops the descent first; recursion through 100,000 levels could exhaust the stack. Raw
  // parsing, skipping an unknown key and a raw list inside a record are each tried.
  const std::string deepArrays(100'000, '[');
  std::string deepObjects;
  for (int i = 0; i < 100'000; ++i) deepObjects += "{\"a\":";
  EXPECT_THROW(ParseJson(deepArrays), JsonError);
  EXPECT_THROW(ParseJson(deepObjects), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>("{\"x\":" + deepArrays), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>("{\"server\":{\"mtu\":" + deepObjects), JsonError);
  EXPECT_THROW(Read<DiagnosticReport>(deepObjects), JsonError);
}

TEST(JsonRead, WritingDeeperThan64IsAnError) {
  JsonValue v;
  // Each turn moves the value into a new one-element array, so 64 arrays are nested after the
  // loop, the deepest the writer accepts.
  for (int i = 0; i < 64; ++i) v = JsonValue(JsonValue::Array{std::move(v)});
  EXPECT_NO_THROW(WriteCompact(v));
  ServerObservations s;
  // The record and its list add two levels to the 64. Such a value can be built in memory without
  // passing the reader, so the writer has to check the depth itself.
  s.Mtu->push_back(v);  // now 66 levels
  EXPECT_THROW(WriteCompact(s), JsonError);
  EXPECT_THROW(WriteIndented(s), JsonError);
}

}  // namespace
}  // namespace Halvorn::Contracts
