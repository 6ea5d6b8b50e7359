#pragma once
// Readers of longer macOS listings: interface counters and root certificates.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "contract/report.h"
#include "parsing/fingerprint_set.h"

namespace Halvorn::Client::Parsing {

namespace MacListingParsers {

// `netstat -I <if> -d`: the counters of the link-level ("<Link#n>") line;
// none without such a line, with 8 tokens or fewer, or when neither packet
// count reads as a number.
std::optional<Contracts::InterfaceCounters> ParseCounters(std::string_view listing);

// The k-th token from the end (k = 1 is the last) read as a 64-bit count of
// ASCII digits only; none when there is no such token or it is not a count.
std::optional<std::int64_t> CountFromEnd(std::size_t k, const std::vector<std::string_view>& tokens);

// `security find-certificate -a -Z <keychain>`: the "SHA-256 hash:" values.
FingerprintSet ParseRootHashes(std::string_view listing);

}  // namespace MacListingParsers

}  // namespace Halvorn::Client::Parsing
