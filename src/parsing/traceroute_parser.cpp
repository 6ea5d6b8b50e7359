#include "parsing/traceroute_parser.h"

#include "parsing/ip_literal.h"
#include "parsing/number_text.h"
#include "util/text.h"
#include "util/rtt_stats.h"

namespace Halvorn::Client::Parsing::TracerouteParser {

bool LooksLikeIp(std::string_view text) { return ParseIpLiteral(text).has_value(); }

std::vector<Contracts::TracerouteHop> Parse(std::string_view output) {
  std::vector<Contracts::TracerouteHop> hops;
  for (const auto line : Util::SplitLinesKeepCr(output)) {
    const auto tokens = Util::SplitBlanks(line);
    if (tokens.size() < 2) continue;
    // The hop number: ASCII digits only (this skips the heading line).
    const auto ttl = ReadDigitsInt64(tokens[0]);
    if (!ttl || *ttl > INT32_MAX) continue;

    Contracts::TracerouteHop hop;
    hop.Ttl = static_cast<std::int32_t>(*ttl);
    auto& times = *hop.RttMs;
    for (std::size_t i = 1; i < tokens.size(); ++i) {
      const auto token = tokens[i];
      if (token == "*") {
        times.emplace_back(std::nullopt);
        continue;
      }
      if (i + 1 < tokens.size() && tokens[i + 1] == "ms") {
        if (const auto ms = ReadInvariantDouble(token)) {
          times.emplace_back(Util::RoundTo2Decimals(*ms));
          ++i;  // the "ms" belongs to this time
          continue;
        }
      }
      // Later addresses on the line are other routers answering later probes.
      if (!hop.Address && LooksLikeIp(token)) hop.Address = std::string(token);
    }
    hops.push_back(std::move(hop));
  }
  return hops;
}

}  // namespace Halvorn::Client::Parsing::TracerouteParser
