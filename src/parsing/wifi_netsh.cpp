/*
 * Reads the Windows wireless listing lazily: lines become key and value pairs, pairs are grouped
 * into one block per interface, and each block is turned into a WifiInfo. ParseNetsh pulls blocks
 * from InterfaceBlocks and stops at the first connected one, while SplitInterfaces collects them
 * all. Within a block, English key words and telling values are tried first. What is still missing
 * is then filled in by position after the radio type, so the order of pairs in a block must be
 * kept.
 */
#include "parsing/patterns.h"
#include "parsing/wifi_parsers.h"
#include "util/text.h"

#include <cmath>

namespace Halvorn::Client::Parsing::WifiParsers {
namespace {

// The listing's line as a key and value, when it holds " : ".
std::optional<NetshPair> ReadPair(std::string_view line) {
  while (!line.empty() && line.front() == '\r') line.remove_prefix(1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The split is at the first separator, so a value may hold another: "Profile : Home : 5G" gives
  // "Profile" and "Home : 5G". Colons without blanks around them, as in a hardware address, do not
  // split.
  const auto sep = line.find(" : ");
  if (sep == std::string_view::npos) return std::nullopt;
  return NetshPair{std::string(Util::TrimUnicode(line.substr(0, sep))),
                   std::string(Util::TrimUnicode(line.substr(sep + 3)))};
}

bool HasName(const NetshBlock& block) {
  for (const auto& [key, value] : block)
    if (Util::AsciiLower(key) == "name") return true;
  return false;
}

// Strips "%" and blanks from both ends of a signal value such as "92%".
std::string_view PercentDigits(std::string_view value) {
  auto isStrip = [](char c) { return c == '%' || c == ' ' || c == '\t'; };
  while (!value.empty() && isStrip(value.front())) value.remove_prefix(1);
  while (!value.empty() && isStrip(value.back())) value.remove_suffix(1);
  return value;
}

}  // namespace

std::optional<NetshBlock> InterfaceBlocks::Next() {
  if (done_) return std::nullopt;
  NetshBlock block;
  // The "Name" pair that ended the previous block was already taken from rest_, so it has to be
  // put back as the first pair of this one.
  if (pending_) {
    block.push_back(std::move(*pending_));
    pending_.reset();
  }
  while (!rest_.empty()) {
    const auto end = rest_.find('\n');
    const auto line = rest_.substr(0, end);
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    auto pair = ReadPair(line);
    if (!pair) continue;
    // Pairs before the first "Name" stay in the first block, because a block ends only when it
    // already has a name. The pair is parked in pending_ so that it is not lost between calls.
    if (Util::AsciiLower(pair->first) == "name" && HasName(block)) {
      pending_ = std::move(pair);
      return block;
    }
    block.push_back(std::move(*pair));
  }
  // The text is used up. This last block is still returned when it has pairs, and later calls
  // answer none.
  done_ = true;
  if (block.empty()) return std::nullopt;
  return block;
}

std::vector<NetshBlock> SplitInterfaces(std::string_view text) {
  std::vector<NetshBlock> blocks;
  InterfaceBlocks reader(text);
  while (auto block = reader.Next()) blocks.push_back(std::move(*block));
  return blocks;
}

Contracts::WifiInfo ParseNetshBlock(const NetshBlock& block) {
  Contracts::WifiInfo info;
  bool stateSeen = false;
  std::optional<std::size_t> radioAt;
  for (std::size_t i = 0; i < block.size(); ++i) {
    const auto& [rawKey, value] = block[i];
    const std::string key = Util::AsciiLower(rawKey);
    // These values are free text or addresses and must be skipped before the value tests below: a
    // network called "802.11 lab" would otherwise be taken for the radio type.
    if (key == "ssid" || key == "bssid" || key == "ap bssid" || key == "profile" || key == "physical address" ||
        key == "name")
      continue;
    if (key == "state") {
      stateSeen = true;
      info.Connected = Util::AsciiLower(value) == "connected";
    } else if (key == "radio type" || (value.starts_with("802.11") && !info.RadioType)) {
      info.RadioType = value;
      radioAt = i;
    } else if (key == "authentication") {
      info.Authentication = value;
    } else if (key == "band" || Patterns::IsMatch(Patterns::BandRegex, value)) {
      info.Band = NormalizeBand(value);
    } else if (key == "channel") {
      info.Channel = ParseInt(value);
    } else if (key.starts_with("receive rate")) {
      info.ReceiveRateMbps = ParseDouble(value);
    } else if (key.starts_with("transmit rate")) {
      info.TransmitRateMbps = ParseDouble(value);
    } else if (key == "signal" || Patterns::IsMatch(Patterns::PercentRegex, value)) {
      info.SignalPercent = ParseInt(PercentDigits(value));
    } else if (key == "rssi") {
      info.RssiDbm = ParseInt(value);
    }
  }

  // Listings in other languages use other key words: read by position after the radio type.
  if (radioAt) {
    // The numeric values after the radio type are taken as channel, receive rate and transmit
    // rate: "36", "866.7", "780" fill those three in turn. With fewer than three numbers the
    // positions are not relied on. Fields already read by key are kept.
    if (!info.Channel || !info.ReceiveRateMbps) {
      std::vector<double> numbers;
      for (std::size_t i = *radioAt + 1; i < block.size(); ++i) {
        if (!Patterns::IsMatch(Patterns::NumberRegex, block[i].second)) continue;
        if (const auto n = ParseDouble(block[i].second)) numbers.push_back(*n);
      }
      if (numbers.size() >= 3) {
        // Converting a double outside the range of int32 is undefined behaviour, so the range is
        // tested before the cast.
        if (!info.Channel && numbers[0] >= INT32_MIN && numbers[0] <= INT32_MAX)
          info.Channel = static_cast<std::int32_t>(std::trunc(numbers[0]));
        if (!info.ReceiveRateMbps) info.ReceiveRateMbps = numbers[1];
        if (!info.TransmitRateMbps) info.TransmitRateMbps = numbers[2];
      }
    }
    // The pair right after the radio type is accepted as authentication only when its text
    // contains a known word.
    if (!info.Authentication && *radioAt + 1 < block.size()) {
      const auto& next = block[*radioAt + 1].second;
      if (Util::ContainsIgnoreAsciiCase(next, "WPA") || Util::ContainsIgnoreAsciiCase(next, "Open"))
        info.Authentication = next;
    }
  }
  // Without an English "State" key, having both a radio type and a signal counts as connected.
  if (!stateSeen) info.Connected = info.RadioType.has_value() && info.SignalPercent.has_value();
  if (!info.Band) info.Band = BandFromChannel(info.Channel);
  return info;
}

std::optional<Contracts::WifiInfo> ParseNetsh(std::string_view text) {
  InterfaceBlocks reader(text);
  while (auto block = reader.Next()) {
    auto info = ParseNetshBlock(*block);
    if (info.Connected) return info;
  }
  return std::nullopt;
}

}  // namespace Halvorn::Client::Parsing::WifiParsers
