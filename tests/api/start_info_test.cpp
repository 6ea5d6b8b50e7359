/*
 * Covers the session description in its three forms: read from JSON, written back as JSON and
 * printed as text, along with the check on the token it carries. Reading tells a missing session,
 * a missing key and a wrong type apart, and writing has to keep the same distinction between
 * absent and empty.
 */
#include "api/start_info.h"

#include <gtest/gtest.h>

#include "contract/json_error.h"

namespace Halvorn::Client::Api {
namespace {

TEST(StartInfo, ReadsOnlyTheKeysPresent) {
  auto info = ReadStartInfo(R"({"token":"abc","ip_version":6})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Token, "abc");
  EXPECT_EQ(info->IpVersion, 6);
  EXPECT_FALSE(info->Address);
  // Absent keys keep the defaults of the type: port 0 and a list that is present but empty, while
  // the address has no value at all.
  EXPECT_EQ(info->ProbePort, 0);
  ASSERT_TRUE(info->ProbeSizes);
  EXPECT_TRUE(info->ProbeSizes->empty());
}

TEST(StartInfo, ReadsAFullSessionAndSkipsUnknownKeys) {
  auto info = ReadStartInfo(
      R"({"token":"t1","address":"2001:db8::5","ip_version":6,"extra":{"a":[1,2]},"probe_port":8446,"probe_sizes":[1200,1400,1472]})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Address, "2001:db8::5");
  EXPECT_EQ(info->ProbePort, 8446);
  EXPECT_EQ(info->Sizes(), (std::vector<std::int32_t>{1200, 1400, 1472}));
}

TEST(StartInfo, KeysMatchCaseSensitively) {
  auto info = ReadStartInfo(R"({"Token":"abc"})");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Token, "");
}

TEST(StartInfo, RefusesWrongTypesAndNonJson) {
  // A null inside the list is refused as well, although null as the whole body is accepted as "no
  // session".
  for (const char* body :
       {R"({"ip_version":"6"})", "not json", "", R"({"probe_sizes":"x"})", "[]", R"({"probe_sizes":[1200,null]})"})
    EXPECT_THROW(ReadStartInfo(body), Contracts::JsonError) << body;
}

TEST(StartInfo, NullIsNoSession) { EXPECT_FALSE(ReadStartInfo("null")); }

// What is left out is a member without a value. Port 0 and an empty list are values and are
// written.
TEST(StartInfo, WritesCompactlyWithoutAbsentValues) {
  StartInfo info;
  info.Token = "abc";
  info.IpVersion = 4;
  EXPECT_EQ(WriteStartInfo(info), R"({"token":"abc","ip_version":4,"probe_port":0,"probe_sizes":[]})");
  info.Address = "192.0.2.7";
  info.ProbeSizes = std::nullopt;
  EXPECT_EQ(WriteStartInfo(info), R"({"token":"abc","address":"192.0.2.7","ip_version":4,"probe_port":0})");
}

TEST(StartInfo, TextForm) {
  StartInfo info;
  info.Token = "t";
  info.IpVersion = 6;
  info.ProbeSizes = Contracts::List<std::int32_t>{{1200, 1400}};
  EXPECT_EQ(ToString(info),
            "StartInfo { Token = t, Address = , IpVersion = 6, ProbePort = 0, ProbeSizes = [1200, 1400] }");
}

// "." and ".." consist of allowed characters, yet in a path they would be resolved as dot
// segments, so they are refused as whole tokens. The length limit is inclusive: 128 characters
// pass and 129 don't.
TEST(SessionToken, AcceptsOnlySafePathSegments) {
  for (const char* ok : {"abc", "A-b_c.d~e", "0123456789abcdef0123456789abcdef"})
    EXPECT_TRUE(IsValidSessionToken(ok)) << ok;
  for (const char* bad : {"", ".", "..", "a/b", "a b", "a%2f", "a\r\nX: y", "tok?x=1", "a#b", "ü"})
    EXPECT_FALSE(IsValidSessionToken(bad)) << bad;
  EXPECT_TRUE(IsValidSessionToken(std::string(128, 'a')));
  EXPECT_FALSE(IsValidSessionToken(std::string(129, 'a')));
}

}  // namespace
}  // namespace Halvorn::Client::Api
