/*
 * Checks how parsed options turn into the servers that the check and the watch receive. ParseWith
 * feeds the parser a map in place of environment variables, and the resulting options go through
 * CheckServersOf or WatchServersOf. The tests then compare the URLs that come out with the options
 * or with literal hosts and ports.
 */
#include "app/option_servers.h"

#include <gtest/gtest.h>

#include <map>

namespace Halvorn::Client {
namespace {

// A name missing from the map gives nullopt, which keeps "not set" apart from "set to an empty
// string".
CliOptions ParseWith(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return CliOptions::Parse(args, [&](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// Each server distinct, so that a swapped member shows.
const std::map<std::string, std::string> Distinct = {
    {"ZELVRACHECK_SERVER", "https://main.test:9001"},
    {"ZELVRACHECK_SERVER4", "https://four.test:9004"},
    {"ZELVRACHECK_SERVER6", "https://six.test:9006"},
    {"ZELVRACHECK_ORIGIN", "https://portal.test"},
};

TEST(OptionServers, TheClientGetsEachServerAndTheOrigin) {
  const CliOptions o = ParseWith({}, Distinct);
  const Api::ServerSet s = CheckServersOf(o);
  // The URLs as the options read them, not their text read again.
  EXPECT_EQ(s.Server, o.Server);
  EXPECT_EQ(s.Server4, o.Server4);
  EXPECT_EQ(s.Server6, o.Server6);
  EXPECT_EQ(s.Server.Authority(), "main.test:9001");
  EXPECT_EQ(s.Server4.Authority(), "four.test:9004");
  EXPECT_EQ(s.Server6.Authority(), "six.test:9006");
  EXPECT_EQ(s.Origin, o.Origin);
  ASSERT_TRUE(s.Origin.has_value());
}

// Only the origin is erased from the copy, so the rest of the input equals that of the first test.
TEST(OptionServers, NoOriginStaysAbsent) {
  std::map<std::string, std::string> env = Distinct;
  env.erase("ZELVRACHECK_ORIGIN");
  EXPECT_FALSE(CheckServersOf(ParseWith({}, env)).Origin.has_value());
}

TEST(OptionServers, TheWatchGetsTheSingleFamilyServers) {
  const CliOptions o = ParseWith({}, Distinct);
  const Monitoring::WatchServers w = WatchServersOf(o);
  EXPECT_EQ(w.Server4.Host, "four.test");
  EXPECT_EQ(w.Server4.Port, 9004);
  EXPECT_EQ(w.Server6.Host, "six.test");
  EXPECT_EQ(w.Server6.Port, 9006);
}

TEST(OptionServers, AServerArgumentReachesAllThree) {
  // The environment still names three other servers, so this also shows that the argument wins:
  // four.test:9004 gives way to arg.test:9100.
  const CliOptions o = ParseWith({"--server", "https://arg.test:9100"}, Distinct);
  const Api::ServerSet s = CheckServersOf(o);
  for (const Util::Url* url : {&s.Server, &s.Server4, &s.Server6}) EXPECT_EQ(url->Authority(), "arg.test:9100") << *url;
  EXPECT_EQ(WatchServersOf(o).Server6.Host, "arg.test");
}

}  // namespace
}  // namespace Halvorn::Client
