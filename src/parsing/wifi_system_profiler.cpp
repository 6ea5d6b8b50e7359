/*
 * Reads the macOS system report in two stages: it walks the JSON to pick one interface's current
 * network, then copies that network's members into a WifiInfo. Every object on the way is reached
 * through Member, which throws when its owner is not an object, so a missing member and a
 * malformed one stay distinct. Radio type, channel, signal, rate and security are each optional.
 * Band and signal percentage are derived last, because they depend on the channel and RSSI read
 * before them.
 */
#include "contract/json_document.h"
#include "parsing/patterns.h"
#include "parsing/wifi_parsers.h"

namespace Halvorn::Client::Parsing::WifiParsers {
namespace {

using Contracts::JsonError;
using Contracts::JsonValue;

// Never returns, so callers can go on as if the kind had been checked.
[[noreturn]] void WrongKind(std::string_view member, std::string_view expected) {
  throw JsonError("system report member " + std::string(member) + " is not " + std::string(expected));
}

// Member lookup on a value that must be an object.
const JsonValue* Member(const JsonValue& object, std::string_view owner, std::string_view key) {
  if (!object.IsObject()) WrongKind(owner, "an object");
  return object.Find(key);
}

// A string member's text; null reads as absent; any other kind is an error.
std::optional<std::string> StringOf(const JsonValue& value, std::string_view member) {
  if (value.IsNull()) return std::nullopt;
  if (!value.IsString()) WrongKind(member, "text");
  return std::string(*value.AsString());
}

}  // namespace

std::optional<Contracts::WifiInfo> ParseSystemProfiler(std::string_view json) {
  if (json.size() > MaxSystemProfilerBytes) return std::nullopt;
  JsonValue root;
  // Only the parse is guarded: a JsonError from the lookups further down reaches the caller. root
  // is declared outside the block because the pointers used below are taken from it.
  try {
    root = Contracts::ParseJson(json);
  } catch (const JsonError&) {
    return std::nullopt;
  }
  const JsonValue* data = Member(root, "root", "SPAirPortDataType");
  if (!data || !data->IsArray()) return std::nullopt;

  const JsonValue* network = nullptr;
  bool connected = false;
  for (const auto& entry : data->Items()) {
    const JsonValue* interfaces = Member(entry, "SPAirPortDataType", "spairport_airport_interfaces");
    if (!interfaces) continue;
    if (!interfaces->IsArray()) WrongKind("spairport_airport_interfaces", "an array");
    for (const auto& candidate : interfaces->Items()) {
      const JsonValue* status = Member(candidate, "spairport_airport_interfaces", "spairport_status_information");
      // A missing or null status compares unequal to the text and so counts as not connected.
      const bool isConnected =
          status && StringOf(*status, "spairport_status_information") == "spairport_status_connected";
      const JsonValue* current =
          Member(candidate, "spairport_airport_interfaces", "spairport_current_network_information");
      if (!current) continue;
      // An interface not reported as connected is still used when its current network names a
      // radio type; Connected then stays false. The search takes the first match and does not look
      // on for a connected one.
      if (!isConnected && !Member(*current, "spairport_current_network_information", "spairport_network_phymode"))
        continue;
      network = current;
      connected = isConnected;
      break;
    }
    // The inner break leaves one entry's interfaces; this one ends the search over the entries.
    if (network) break;
  }
  if (!network) return std::nullopt;

  constexpr std::string_view owner = "spairport_current_network_information";
  Contracts::WifiInfo info;
  info.Connected = connected;
  if (const auto* phy = Member(*network, owner, "spairport_network_phymode"))
    info.RadioType = StringOf(*phy, "spairport_network_phymode");

  if (const auto* channel = Member(*network, owner, "spairport_network_channel")) {
    // Numbers and strings go through the same pattern as text, and null leaves the text empty. The
    // band group is optional, so a bare channel can leave Band unset here.
    std::string text;
    if (channel->IsNumber())
      text = std::string(*channel->AsNumberText());
    else if (channel->IsString())
      text = std::string(*channel->AsString());
    else if (!channel->IsNull())
      WrongKind("spairport_network_channel", "a number or text");
    if (const auto m = Patterns::Match(Patterns::MacChannelRegex, text)) {
      info.Channel = ParseInt(m->GroupOrEmpty("ch"));
      if (const auto band = m->Group("band")) info.Band = NormalizeBand(*band);
    }
  }

  if (const auto* signal = Member(*network, owner, "spairport_signal_noise"); signal && !signal->IsNull()) {
    const auto text = StringOf(*signal, "spairport_signal_noise").value_or("");
    // The first figure is the signal; the noise that follows is not kept.
    if (const auto m = Patterns::Match(Patterns::DbmRegex, text)) info.RssiDbm = ParseInt(m->GroupOrEmpty(1));
  }

  if (const auto* rate = Member(*network, owner, "spairport_network_rate")) {
    // A JSON number is used directly. Text goes through ParseDouble, which also accepts a decimal
    // comma, and null is handed to it as empty text.
    if (rate->IsNumber())
      info.TransmitRateMbps = rate->AsDouble();
    else if (rate->IsString() || rate->IsNull())
      info.TransmitRateMbps = ParseDouble(rate->AsString().value_or(""));
    else
      WrongKind("spairport_network_rate", "a number or text");
  }

  // The null test is needed: StringOf answers none for null, and its result is dereferenced
  // without a further check.
  if (const auto* security = Member(*network, owner, "spairport_security_mode"); security && !security->IsNull())
    info.Authentication = SecurityText(*StringOf(*security, "spairport_security_mode"));

  // A band stated in the report wins; the channel is used only when none was read.
  if (!info.Band) info.Band = BandFromChannel(info.Channel);
  // An RSSI of -65 gives 70 percent. Without an RSSI the percentage stays unset.
  if (info.RssiDbm) info.SignalPercent = SignalPercentFromRssi(*info.RssiDbm);
  return info;
}

}  // namespace Halvorn::Client::Parsing::WifiParsers
