/*
 * Narrows the range between a size that passed and one that failed until they are adjacent, which
 * relies on every size below a passing one passing too.
 */
#include "parsing/mtu_search.h"

namespace Halvorn::Client::Parsing::MtuSearch {

boost::asio::awaitable<std::optional<std::int32_t>> FindLargestAsync(std::int32_t low, std::int32_t high, Probe probe) {
  if (!co_await probe(low)) co_return std::nullopt;
  if (co_await probe(high)) co_return high;
  // 64-bit bounds so that extreme sizes cannot overflow the midpoint.
  std::int64_t lo = low;
  std::int64_t hi = high;
  // `lo` has passed and `hi` has failed throughout; from 1200 and 1500 the first midpoint is 1350.
  while (hi - lo > 1) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    if (co_await probe(static_cast<std::int32_t>(mid))) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  co_return static_cast<std::int32_t>(lo);
}

}  // namespace Halvorn::Client::Parsing::MtuSearch
