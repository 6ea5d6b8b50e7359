/*
 * Pulls values out of line-based listings: ParseCounters takes one interface line and reads its
 * columns through CountFromEnd, ParseRootHashes gathers a value from each line with a fixed
 * prefix. Lines that do not fit are skipped.
 */
#include "parsing/mac_listing_parsers.h"

#include <algorithm>

#include "parsing/number_text.h"
#include "util/text.h"

namespace Halvorn::Client::Parsing {

namespace MacListingParsers {

std::optional<std::int64_t> CountFromEnd(std::size_t k, const std::vector<std::string_view>& tokens) {
  if (k == 0 || k > tokens.size()) return std::nullopt;
  return ReadDigitsInt64(tokens[tokens.size() - k]);
}

std::optional<Contracts::InterfaceCounters> ParseCounters(std::string_view listing) {
  for (const auto line : Util::SplitLinesKeepCr(listing)) {
    if (line.find("<Link#") == std::string_view::npos) continue;
    const auto tokens = Util::SplitBlanks(line);
    // The first link-level line decides: when it is too short, later ones are not tried.
    if (tokens.size() <= 8) return std::nullopt;
    Contracts::InterfaceCounters counters;
    // Counting from the end keeps positions stable when a column nearer the front is missing: with
    // 11 tokens, k = 6 reads index 5.
    counters.PacketsIn = CountFromEnd(6, tokens);
    counters.ErrorsIn = CountFromEnd(5, tokens);
    counters.PacketsOut = CountFromEnd(4, tokens);
    counters.ErrorsOut = CountFromEnd(3, tokens);
    counters.DiscardsOut = CountFromEnd(1, tokens);
    if (!counters.PacketsIn && !counters.PacketsOut) return std::nullopt;
    return counters;
  }
  return std::nullopt;
}

FingerprintSet ParseRootHashes(std::string_view listing) {
  static constexpr std::string_view kPrefix = "SHA-256 hash:";
  FingerprintSet hashes;
  for (const auto raw : Util::SplitLinesKeepCr(listing)) {
    const auto line = Util::TrimAscii(raw);
    if (!line.starts_with(kPrefix)) continue;
    const auto hash = Util::TrimAscii(line.substr(kPrefix.size()));
    // Repeated hashes, even in another letter case, collapse into the first one stored.
    if (!hash.empty()) hashes.emplace(hash);
  }
  return hashes;
}

}  // namespace MacListingParsers

}  // namespace Halvorn::Client::Parsing
