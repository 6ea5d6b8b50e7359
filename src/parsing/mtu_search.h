#pragma once
// The largest packet size that passes, found by bisection over a probe.

#include <cstdint>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace Halvorn::Client::Parsing::MtuSearch {

// Tries one size; true when a packet of that size passed. Its errors
// (including a cancellation) end the search and reach the caller unchanged.
using Probe = std::function<boost::asio::awaitable<bool>(std::int32_t size)>;

// Probes `low` (none when it fails), then `high` (the answer when it passes),
// then bisects between the last passing and the last failing size until they
// are adjacent. Each probe is awaited before the next one starts.
boost::asio::awaitable<std::optional<std::int32_t>> FindLargestAsync(std::int32_t low, std::int32_t high, Probe probe);

}  // namespace Halvorn::Client::Parsing::MtuSearch
