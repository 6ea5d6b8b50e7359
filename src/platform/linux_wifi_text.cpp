/*
 * Reads a Wi-Fi connection's state out of two text listings and derives channel, band, signal
 * percentage and radio standard from the raw numbers. ParseIwLink gathers fields from "key: value"
 * lines in whatever order they come and decides at the end whether there was a link at all;
 * ParseProcWireless looks for one interface's row and gives signal data alone. The frequency
 * helpers are independent of each other, so a channel and a band can be missing separately.
 */
#include "platform/linux_wifi_text.h"

#include <cmath>

#include "util/text.h"
#include "parsing/wifi_parsers.h"

namespace Halvorn::Client::Platform::LinuxWifiText {

namespace {

using Util::SplitBlanks;
using Util::SplitLinesKeepCr;
using Util::TrimAscii;
namespace Wifi = Parsing::WifiParsers;

// The radio standard from the modulation named in an iw bitrate line.
std::optional<std::string> RadioOfBitrate(std::string_view line) {
  // The bare "MCS" test has to come last, as the three longer names contain it and would all be
  // reported as 802.11n.
  if (line.find("EHT-MCS") != std::string_view::npos) return "802.11be";
  if (line.find("HE-MCS") != std::string_view::npos) return "802.11ax";
  if (line.find("VHT-MCS") != std::string_view::npos) return "802.11ac";
  if (line.find("MCS") != std::string_view::npos) return "802.11n";
  return std::nullopt;
}

// "866.7 MBit/s VHT-MCS 9" -> 866.7
std::optional<double> RateOf(std::string_view value) {
  auto t = SplitBlanks(value);
  if (t.size() < 2 || t[1] != "MBit/s") return std::nullopt;
  return Wifi::ParseDouble(t[0]);
}

}  // namespace

std::optional<std::int32_t> ChannelOfFrequency(double mhz) {
  const long f = std::lround(mhz);
  // Channel 14 lies off the 5 MHz grid of the other 2.4 GHz channels, so the formula below can't
  // produce it.
  if (f == 2484) return 14;
  // 2437 MHz gives (2437 - 2407) / 5 = 6; 2440 is off the grid and gives none.
  if (f >= 2412 && f <= 2472 && (f - 2407) % 5 == 0) return static_cast<std::int32_t>((f - 2407) / 5);
  // The 6 GHz band counts from its own base, so numbers repeat across bands: 5955 gives 1, as 2412
  // does. The band is needed to tell them apart.
  if (f >= 5955 && f <= 7115 && (f - 5950) % 5 == 0) return static_cast<std::int32_t>((f - 5950) / 5);
  if (f >= 5160 && f <= 5885 && (f - 5000) % 5 == 0) return static_cast<std::int32_t>((f - 5000) / 5);
  return std::nullopt;
}

std::optional<std::string> BandOfFrequency(double mhz) {
  if (mhz >= 2400 && mhz < 2500) return "2.4 GHz";
  if (mhz >= 5150 && mhz < 5925) return "5 GHz";
  if (mhz >= 5925 && mhz < 7125) return "6 GHz";
  return std::nullopt;
}

std::optional<Contracts::WifiInfo> ParseIwLink(std::string_view text) {
  bool connected = false;
  Contracts::WifiInfo info;
  std::optional<std::string> rxRadio, txRadio;
  for (std::string_view raw : SplitLinesKeepCr(text)) {
    std::string_view line = TrimAscii(raw);
    if (line.rfind("Connected to ", 0) == 0) {
      connected = true;
      continue;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = TrimAscii(line.substr(0, colon));
    std::string_view value = TrimAscii(line.substr(colon + 1));
    if (key == "freq") {
      auto t = SplitBlanks(value);
      if (auto mhz = t.empty() ? std::nullopt : Wifi::ParseDouble(t[0])) {
        info.Channel = ChannelOfFrequency(*mhz);
        info.Band = BandOfFrequency(*mhz);
      }
    } else if (key == "signal") {
      auto t = SplitBlanks(value);
      if (!t.empty())
        if (auto dbm = Wifi::ParseInt(t[0])) {
          info.RssiDbm = *dbm;
          info.SignalPercent = Wifi::SignalPercentFromRssi(*dbm);
        }
    } else if (key == "rx bitrate") {
      info.ReceiveRateMbps = RateOf(value);
      rxRadio = RadioOfBitrate(value);
    } else if (key == "tx bitrate") {
      info.TransmitRateMbps = RateOf(value);
      txRadio = RadioOfBitrate(value);
    }
  }
  if (!connected) return std::nullopt;
  info.Connected = true;
  // The transmit side decides; the receive side fills in when the transmit line is missing or
  // names no MCS.
  info.RadioType = txRadio ? txRadio : rxRadio;
  return info;
}

std::optional<Contracts::WifiInfo> ParseProcWireless(std::string_view text, std::string_view interfaceName) {
  for (std::string_view line : SplitLinesKeepCr(text)) {
    auto t = SplitBlanks(line);
    // A data row starts with the name and a colon, as in "wlan0:", which also weeds out the
    // heading rows.
    if (t.size() < 5 || t[0].size() < 2 || t[0].back() != ':') continue;
    if (t[0].substr(0, t[0].size() - 1) != interfaceName) continue;
    // Values may carry a trailing dot, as in "-56."; it is removed so that the number parsers see
    // "-56".
    auto strip = [](std::string_view v) {
      if (!v.empty() && v.back() == '.') v.remove_suffix(1);
      return v;
    };
    auto quality = Wifi::ParseDouble(strip(t[2]));
    if (!quality || *quality <= 0) return std::nullopt;
    Contracts::WifiInfo info;
    info.Connected = true;
    // A level of zero or above is not taken as dBm: the link still counts as connected, with no
    // signal values.
    if (auto level = Wifi::ParseInt(strip(t[3])); level && *level < 0) {
      info.RssiDbm = *level;
      info.SignalPercent = Wifi::SignalPercentFromRssi(*level);
    }
    return info;
  }
  return std::nullopt;
}

}  // namespace Halvorn::Client::Platform::LinuxWifiText
