#include "monitor/monitor_math.h"

#include <gtest/gtest.h>

namespace Halvorn::Client::Monitoring {
namespace {

TEST(MonitorMathTest, ParseDurationTable) {
  struct Row {
    std::string Text;
    std::optional<int64_t> Seconds;
  };
  const std::vector<Row> rows = {
      {"30", 1800},      {"30m", 1800},     {"2h", 7200},       {"1h30m", 5400},  {"90s", 90},
      {"10s", 10},       {"1440", 86400},   {"24h", 86400},     {"30M", 1800},    {" 2H ", 7200},
      {"1h0m0s", 3600},  {"0h10s", 10},     {"0010s", 10},      {"1m1s", 61},     {"1h1m1s", 3661},
      {"24h1s", {}},     {"9s", {}},        {"0", {}},          {"1441", {}},     {"86401s", {}},
      {"1h 30m", {}},    {"30 min", {}},    {"", {}},           {"   ", {}},      {"30m1h", {}},
      {"1s1s", {}},      {"h", {}},         {"1hm", {}},        {"+30", {}},      {"-30", {}},
      {"1.5h", {}},      {"30x", {}},       {"1h\n", 3600},     {"\t15m\n", 900},
      // Numbers that do not fit 32 bits, and digits outside ASCII.
      {"2147483648", {}}, {"99999999999999999999", {}}, {"2147483648h", {}}, {"2147483648s", {}},
      {"0h2147483647s", {}}, {"\xD9\xA3\xD9\xA0m", {}}, {"\xEF\xBC\x93\xEF\xBC\x90m", {}},
      {"1\xD9\xA0m", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Text);
    auto parsed = MonitorMath::ParseDuration(row.Text);
    if (row.Seconds) {
      ASSERT_TRUE(parsed);
      EXPECT_EQ(parsed->count(), *row.Seconds);
    } else {
      EXPECT_FALSE(parsed) << parsed->count();
    }
  }
}

}  // namespace
}  // namespace Halvorn::Client::Monitoring
