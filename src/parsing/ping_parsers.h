#pragma once
// Readers of the text that the ping tools print.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Parsing {

// The closing summary: packets transmitted and received.
struct PingSummary {
  std::int32_t Transmitted = 0;
  std::int32_t Received = 0;

  bool operator==(const PingSummary&) const = default;
  std::string ToString() const;
};

// One reply line as the monitor reads it live.
struct PingReply {
  std::int32_t Sequence = 0;
  double TimeMs = 0;

  bool operator==(const PingReply&) const = default;
  std::string ToString() const;
};

std::ostream& operator<<(std::ostream& os, const PingSummary& value);
std::ostream& operator<<(std::ostream& os, const PingReply& value);

namespace PingParsers {

// The first "N packets transmitted, M [packets] received" in the output;
// none when there is none or a count does not fit 32 bits.
std::optional<PingSummary> ParseSummary(std::string_view output);

// Every reply time in output order, duplicates included. A reply whose time
// cannot be read as a finite number is left out rather than failing the rest.
std::vector<double> ParseReplyTimes(std::string_view output);

// The sequence number and time of one reply line; none for any other line.
std::optional<PingReply> ParseReplyLine(std::string_view line);

}  // namespace PingParsers

}  // namespace Halvorn::Client::Parsing
