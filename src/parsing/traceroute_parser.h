#pragma once
// Reader of the numeric output of traceroute and traceroute6.

#include <string_view>
#include <vector>

#include "contract/report.h"

namespace Halvorn::Client::Parsing::TracerouteParser {

// One hop per line that starts with a hop number, in output order. Each
// probe's time is rounded to 2 decimals; a "*" is an absent time. The hop's
// address is the first address on its line, as printed. Never fails.
std::vector<Contracts::TracerouteHop> Parse(std::string_view output);

// Whether the text is an IP address literal: an IPv4 dotted quad, or an IPv6
// address with an optional "%zone".
bool LooksLikeIp(std::string_view text);

}  // namespace Halvorn::Client::Parsing::TracerouteParser
