/*
 * Turns the groups captured by the ping patterns into numbers. Each reader matches, takes the
 * groups as views into the caller's text and converts them. The two single-result readers need
 * both numbers or return nothing, while the list reader drops just the value it cannot read.
 */
#include "parsing/ping_parsers.h"

#include "parsing/number_text.h"
#include "parsing/patterns.h"
#include "parsing/record_text.h"

namespace Halvorn::Client::Parsing {

std::string PingSummary::ToString() const {
  return RecordText("PingSummary").Add("Transmitted", Transmitted).Add("Received", Received).Str();
}

std::string PingReply::ToString() const {
  return RecordText("PingReply").Add("Sequence", Sequence).AddDouble("TimeMs", TimeMs).Str();
}

std::ostream& operator<<(std::ostream& os, const PingSummary& value) { return os << value.ToString(); }
std::ostream& operator<<(std::ostream& os, const PingReply& value) { return os << value.ToString(); }

namespace PingParsers {

// "5 packets transmitted, 4 received" gives {5, 4}.
std::optional<PingSummary> ParseSummary(std::string_view output) {
  const auto m = Patterns::Match(Patterns::SummaryRegex, output);
  if (!m) return std::nullopt;
  // `\d` also takes non-ASCII digits; those read as no number here.
  const auto sent = ReadInvariantInt32(m->GroupOrEmpty(1));
  const auto received = ReadInvariantInt32(m->GroupOrEmpty(2));
  if (!sent || !received) return std::nullopt;
  return PingSummary{*sent, *received};
}

std::vector<double> ParseReplyTimes(std::string_view output) {
  std::vector<double> times;
  // The time may follow "=" or "<", so "time<1 ms" adds 1.
  for (const auto& m : Patterns::MatchAll(Patterns::ReplyRegex, output)) {
    if (const auto t = ReadInvariantDouble(m.GroupOrEmpty(1))) times.push_back(*t);
  }
  return times;
}

std::optional<PingReply> ParseReplyLine(std::string_view line) {
  // This pattern needs icmp_seq before the time. A reply line without it gives nothing here,
  // although ParseReplyTimes still takes its time.
  const auto m = Patterns::Match(Patterns::ReplyLineRegex, line);
  if (!m) return std::nullopt;
  const auto seq = ReadInvariantInt32(m->GroupOrEmpty(1));
  const auto time = ReadInvariantDouble(m->GroupOrEmpty(2));
  if (!seq || !time) return std::nullopt;
  return PingReply{*seq, *time};
}

}  // namespace PingParsers

}  // namespace Halvorn::Client::Parsing
