#include "parsing/mtu_search.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <stdexcept>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace MtuSearch = Halvorn::Client::Parsing::MtuSearch;

struct Outcome {
  std::optional<std::int32_t> answer;
  std::vector<std::int32_t> probes;
  std::exception_ptr error;
};

// Runs the search on an io_context with a probe that passes sizes up to `limit`
// and records the order of the probes. Each probe yields to the loop once, so
// the search really awaits it.
Outcome RunSearch(std::int32_t low, std::int32_t high, std::int32_t limit, std::optional<std::int32_t> throwAt = {}) {
  asio::io_context io;
  Outcome out;
  auto probe = [&out, limit, throwAt](std::int32_t size) -> asio::awaitable<bool> {
    out.probes.push_back(size);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (throwAt && size == *throwAt) throw std::runtime_error("probe failed");
    co_return size <= limit;
  };
  asio::co_spawn(io, MtuSearch::FindLargestAsync(low, high, probe),
                 [&out](std::exception_ptr e, std::optional<std::int32_t> answer) {
                   out.error = e;
                   out.answer = answer;
                 });
  io.run();
  return out;
}

struct SearchCase {
  std::string name;
  std::int32_t low, high, limit;
  std::optional<std::int32_t> answer;
  std::vector<std::int32_t> probes;
};

// Test lists show the case's name, not the object's bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class MtuBisection : public ::testing::TestWithParam<SearchCase> {};

TEST_P(MtuBisection, ProbeOrderAndAnswer) {
  const auto& c = GetParam();
  const auto out = RunSearch(c.low, c.high, c.limit);
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.answer, c.answer);
  EXPECT_EQ(out.probes, c.probes);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MtuBisection,
    ::testing::Values(
        SearchCase{"LimitAt1400", 1200, 1472, 1400, 1400, {1200, 1472, 1336, 1404, 1370, 1387, 1395, 1399, 1401, 1400}},
        SearchCase{"NothingPasses", 1200, 1472, 1199, std::nullopt, {1200}},
        SearchCase{"EverythingPasses", 1200, 1472, 9000, 1472, {1200, 1472}},
        // A PPPoE path: 1492-byte MTU, payload 1464 for IPv4.
        SearchCase{"Pppoe", 1200, 1472, 1464, 1464, {1200, 1472, 1336, 1404, 1438, 1455, 1463, 1467, 1465, 1464}},
        SearchCase{
            "OnlyLowPasses", 1200, 1472, 1200, 1200, {1200, 1472, 1336, 1268, 1234, 1217, 1208, 1204, 1202, 1201}},
        SearchCase{"AdjacentBounds", 1200, 1201, 1200, 1200, {1200, 1201}}),
    [](const auto& info) { return info.param.name; });

// Extreme bounds must not overflow the midpoint, and the probe count stays logarithmic.
TEST(MtuSearch, ProbeCountIsLogarithmic) {
  const auto out = RunSearch(0, INT32_MAX, INT32_MAX - 1);
  EXPECT_EQ(out.answer, INT32_MAX - 1);
  EXPECT_LE(out.probes.size(), 2u + 31u);
}

TEST(MtuSearch, ProbeErrorEndsTheSearch) {
  const auto out = RunSearch(1200, 1472, 1400, 1404);
  ASSERT_TRUE(out.error);
  EXPECT_THROW(std::rethrow_exception(out.error), std::runtime_error);
  EXPECT_EQ(out.probes, (std::vector<std::int32_t>{1200, 1472, 1336, 1404}));
}

}  // namespace
