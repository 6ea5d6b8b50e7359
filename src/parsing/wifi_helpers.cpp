/*
 * Turns raw report text and numbers into the forms kept in WifiInfo, for both Wi-Fi report
 * readers. The functions share no state and need no order of calls. SecurityText and NormalizeBand
 * hand back input they do not recognise, while the number and channel readers answer none.
 */
#include "parsing/wifi_parsers.h"

#include "parsing/number_text.h"
#include "util/text.h"

#include <algorithm>

namespace Halvorn::Client::Parsing::WifiParsers {

std::string SecurityText(std::string_view mode) {
  std::string rest;
  constexpr std::string_view prefix = "spairport_security_mode_";
  // The prefix is dropped wherever it occurs, so a value that holds it twice still comes down to
  // its bare words.
  for (std::size_t i = 0; i < mode.size();) {
    if (mode.substr(i, prefix.size()) == prefix) {
      i += prefix.size();
    } else {
      rest += mode[i++];
    }
  }
  if (rest == "none") return "Open";
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    const auto end = rest.find('_', start);
    const auto part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!part.empty()) parts.push_back(part);
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // Empty input, or nothing but prefixes and underscores, comes back as it was.
  if (parts.empty()) return std::string(mode);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    // The first word goes to capitals and later ones get one capital: "wpa3_enterprise" becomes
    // "WPA3-Enterprise". Empty parts were dropped above, so part[0] exists.
    if (i == 0) {
      part = Util::AsciiUpper(part);
    } else {
      out += "-";
      part[0] = Util::AsciiUpper(part[0]);
    }
    out += part;
  }
  return out;
}

std::string NormalizeBand(std::string_view band) {
  // Drop every white-space character, ASCII or not, and compare in upper case.
  std::string compact;
  for (const char32_t c : Util::DecodeUtf8(Util::ToValidUtf8(band)))
    if (!Util::IsWhiteSpace(c)) Util::AppendUtf8(compact, c);
  compact = Util::AsciiUpper(compact);
  if (compact.empty()) return std::string(band);
  // The first character alone decides, so "2,4GHz" and "2.4 GHz" give the same text.
  if (compact[0] == '2') return "2.4 GHz";
  if (compact[0] == '5') return "5 GHz";
  if (compact[0] == '6') return "6 GHz";
  return std::string(band);
}

std::optional<std::string> BandFromChannel(std::optional<std::int32_t> channel) {
  if (!channel) return std::nullopt;
  if (*channel >= 1 && *channel <= 14) return "2.4 GHz";
  if (*channel >= 32 && *channel <= 177) return "5 GHz";
  return std::nullopt;
}

std::optional<std::int32_t> ParseInt(std::string_view text) { return ReadInvariantInt32(Util::TrimUnicode(text)); }

std::optional<double> ParseDouble(std::string_view text) {
  std::string number(Util::TrimUnicode(text));
  std::replace(number.begin(), number.end(), ',', '.');
  return ReadInvariantDouble(number);
}

std::int32_t SignalPercentFromRssi(std::int32_t rssiDbm) {
  // -60 dBm gives 80; -50 and above give 100, -100 and below give 0. Widening before doubling
  // prevents overflow.
  const std::int64_t percent = 2 * static_cast<std::int64_t>(rssiDbm) + 200;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(percent, 0, 100));
}

}  // namespace Halvorn::Client::Parsing::WifiParsers
