/*
 * Runs WifiParsers::ParseSystemProfiler over macOS system_profiler reports and compares the
 * optional WifiInfo it returns with an expected one. Reports come from fixture files or from small
 * builders that wrap a few network members in one interface. Three outcomes are kept apart: a
 * filled WifiInfo, none for malformed text or a report without a usable network, and a thrown
 * JsonError where certain values have the wrong kind. The helper tests call the text, band, number
 * and signal conversions directly.
 */
#include "support/fixture.h"
#include "parsing/wifi_parsers.h"

#include "contract/json_error.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Halvorn::Client::Parsing {
namespace {

using Contracts::WifiInfo;

// The qualified call is needed: a plain Fixture inside this function would find the function
// itself and recurse.
std::string Fixture(const std::string& name) { return ZcTest::Fixture("macos/" + name); }

// A report with one interface whose current network is the given members.
std::string OneInterface(const std::string& status, const std::string& networkMembers) {
  std::string iface = "{\"_name\":\"en0\"";
  // An empty status leaves the key out altogether instead of writing an empty string; the
  // no_status case depends on that.
  if (!status.empty()) iface += ",\"spairport_status_information\":\"" + status + "\"";
  iface += ",\"spairport_current_network_information\":{" + networkMembers + "}}";
  return "{\"SPAirPortDataType\":[{\"spairport_airport_interfaces\":[" + iface + "]}]}";
}

std::string Connected(const std::string& members) { return OneInterface("spairport_status_connected", members); }

// Serves the failure message of ParseTable. An unset field prints as a dash, so a missing channel
// can be told from a zero.
std::string Print(const std::optional<WifiInfo>& w) {
  if (!w) return "none";
  std::ostringstream s;
  s << "connected=" << w->Connected << " radio=" << w->RadioType.value_or("-") << " band=" << w->Band.value_or("-")
    << " channel=" << (w->Channel ? std::to_string(*w->Channel) : "-")
    << " signal=" << (w->SignalPercent ? std::to_string(*w->SignalPercent) : "-")
    << " rssi=" << (w->RssiDbm ? std::to_string(*w->RssiDbm) : "-")
    << " rx=" << (w->ReceiveRateMbps ? std::to_string(*w->ReceiveRateMbps) : "-")
    << " tx=" << (w->TransmitRateMbps ? std::to_string(*w->TransmitRateMbps) : "-")
    << " auth=" << w->Authentication.value_or("-");
  return s.str();
}

struct Case {
  std::string name;
  std::string json;
  std::optional<WifiInfo> expected;
};

// Fields that a case does not set keep their defaults, so Info(true) alone means connected but
// without readable details.
WifiInfo Info(bool connected) {
  WifiInfo w;
  w.Connected = connected;
  return w;
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  {
    WifiInfo w = Info(true);
    w.RadioType = "802.11ax";
    w.Channel = 149;
    w.Band = "5 GHz";
    w.RssiDbm = -58;
    // Percent is 2 * (dBm + 100) held to 0..100, so -58 dBm gives 2 * 42 = 84.
    w.SignalPercent = 84;
    w.TransmitRateMbps = 864;
    w.Authentication = "WPA3-Transition";
    cases.push_back({"captured_connected", Fixture("system_profiler_airport_connected.json"), w});
  }
  {
    // First array element has no interfaces, awdl0 has no current network: en1 is used.
    WifiInfo w = Info(true);
    w.RadioType = "802.11n";
    w.Channel = 11;
    w.Band = "2.4 GHz";
    w.RssiDbm = -75;
    w.SignalPercent = 50;
    w.TransmitRateMbps = 1200.5;
    w.Authentication = "Open";
    cases.push_back({"second_interface_used", Fixture("system_profiler_airport_first_without_network.json"), w});
  }
  cases.push_back({"wifi_off", Fixture("system_profiler_airport_off.json"), std::nullopt});
  {
    WifiInfo w = Info(false);
    w.RadioType = "802.11ac";
    cases.push_back({"not_connected_with_phymode",
                     OneInterface("spairport_status_disconnected", "\"spairport_network_phymode\":\"802.11ac\""), w});
  }
  // A channel alone is not enough while disconnected: without a phymode the answer is none. The
  // next case expects the same when the status is missing.
  cases.push_back({"not_connected_without_phymode",
                   OneInterface("spairport_status_disconnected", "\"spairport_network_channel\":\"6\""), std::nullopt});
  cases.push_back({"no_status_without_phymode", OneInterface("", "\"spairport_network_channel\":\"6\""), std::nullopt});
  {
    WifiInfo w = Info(true);
    // The channel is a JSON number with no band text, so the band is derived from it: 165 lies in
    // 32..177.
    w.Channel = 165;
    w.Band = "5 GHz";
    cases.push_back({"channel_165_number_no_band", Connected("\"spairport_network_channel\":165"), w});
  }
  {
    WifiInfo w = Info(true);
    // 20 falls between the 2.4 GHz range 1..14 and the 5 GHz range from 32, so only the channel is
    // kept.
    w.Channel = 20;
    cases.push_back({"channel_20_no_band", Connected("\"spairport_network_channel\":20"), w});
  }
  {
    WifiInfo w = Info(true);
    // The band in the text wins over the number: BandFromChannel would place 37 in 32..177 and
    // call it 5 GHz.
    w.Channel = 37;
    w.Band = "6 GHz";
    cases.push_back({"six_ghz_from_text", Connected("\"spairport_network_channel\":\"37 (6GHz, 160MHz)\""), w});
  }
  {
    WifiInfo w = Info(true);
    w.Channel = 149;
    w.Band = "5 GHz";
    cases.push_back({"open_paren_without_band", Connected("\"spairport_network_channel\":\"149 (\""), w});
  }
  // A null member counts as absent: the connection is still reported, only without a channel.
  // Unreadable text ends the same way.
  cases.push_back({"channel_null_no_match", Connected("\"spairport_network_channel\":null"), Info(true)});
  cases.push_back({"channel_unreadable", Connected("\"spairport_network_channel\":\"auto\""), Info(true)});
  {
    WifiInfo w = Info(true);
    // 2 * (-40 + 100) = 120 is held to 100, and -105 below gives -10, held to 0.
    w.RssiDbm = -40;
    w.SignalPercent = 100;
    cases.push_back({"rssi_-40_clamped", Connected("\"spairport_signal_noise\":\"-40 dBm / -90 dBm\""), w});
    w.RssiDbm = -105;
    w.SignalPercent = 0;
    cases.push_back({"rssi_-105_clamped", Connected("\"spairport_signal_noise\":\"-105 dBm / -90 dBm\""), w});
    // Doubling after adding 100 gives -4294967096, which does not fit in 32 bits, so the
    // conversion must not compute it there.
    w.RssiDbm = INT32_MIN;
    w.SignalPercent = 0;
    cases.push_back(
        {"rssi_int_min_no_overflow", Connected("\"spairport_signal_noise\":\"-2147483648 dBm / -90 dBm\""), w});
  }
  cases.push_back({"signal_null", Connected("\"spairport_signal_noise\":null"), Info(true)});
  cases.push_back({"signal_unreadable", Connected("\"spairport_signal_noise\":\"n/a\""), Info(true)});
  {
    WifiInfo w = Info(true);
    w.TransmitRateMbps = 1200.5;
    cases.push_back({"rate_with_comma", Connected("\"spairport_network_rate\":\"1200,5\""), w});
    w.TransmitRateMbps = 1.5e3;
    cases.push_back({"rate_exponent_number", Connected("\"spairport_network_rate\":1.5e3"), w});
  }
  // Texts without a finite value drop the rate and nothing else; the connection is still reported.
  cases.push_back({"rate_nan_text", Connected("\"spairport_network_rate\":\"NaN\""), Info(true)});
  cases.push_back({"rate_infinity_text", Connected("\"spairport_network_rate\":\"Infinity\""), Info(true)});
  cases.push_back({"rate_huge_text", Connected("\"spairport_network_rate\":\"1e999\""), Info(true)});
  cases.push_back({"rate_null", Connected("\"spairport_network_rate\":null"), Info(true)});
  {
    WifiInfo w = Info(true);
    w.Authentication = "WPA2";
    cases.push_back({"security_without_underscores", Connected("\"spairport_security_mode\":\"wpa2\""), w});
  }
  // Broken JSON yields none and does not throw. An object in place of the data array also yields
  // none, although an object in place of the interfaces array throws in WrongKindsAreErrors.
  cases.push_back({"empty_object", "{}", std::nullopt});
  cases.push_back({"not_json", "not json", std::nullopt});
  cases.push_back({"empty_text", "", std::nullopt});
  cases.push_back({"trailing_comma", "{\"SPAirPortDataType\":[],}", std::nullopt});
  cases.push_back({"data_not_array", "{\"SPAirPortDataType\":{}}", std::nullopt});
  return cases;
}

TEST(WifiSystemProfilerTest, ParseTable) {
  for (const auto& c : Cases()) {
    const auto parsed = WifiParsers::ParseSystemProfiler(c.json);
    EXPECT_EQ(parsed, c.expected) << c.name << "\n got:      " << Print(parsed) << "\n expected: " << Print(c.expected);
  }
}

TEST(WifiSystemProfilerTest, EveryTruncationGivesNone) {
  const std::string json = Fixture("system_profiler_airport_connected.json");
  // The last closing brace ends the root object even if white space follows it. Each prefix tried
  // stops before that brace; n = 0 covers empty text.
  const auto end = json.rfind('}');
  for (std::size_t n = 0; n < end; ++n)
    EXPECT_FALSE(WifiParsers::ParseSystemProfiler(json.substr(0, n)).has_value()) << n;
}

TEST(WifiSystemProfilerTest, HugeRateNumberIsNoRate) {
  // Whether the reader refuses the document or keeps the number text, no infinite rate comes out.
  const auto parsed = WifiParsers::ParseSystemProfiler(Connected("\"spairport_network_rate\":1e999"));
  if (parsed) {
    EXPECT_FALSE(parsed->TransmitRateMbps.has_value());
  }
}

// Each text is valid JSON, which separates these cases from the malformed ones that yield none.
// The last case takes the connected report with an empty network object and swaps its {} for [],
// so only the kind of that value changes.
TEST(WifiSystemProfilerTest, WrongKindsAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"root_array", "[1]"},
      {"element_not_object", "{\"SPAirPortDataType\":[1]}"},
      {"interfaces_not_array", "{\"SPAirPortDataType\":[{\"spairport_airport_interfaces\":{}}]}"},
      {"status_object",
       "{\"SPAirPortDataType\":[{\"spairport_airport_interfaces\":[{"
       "\"spairport_status_information\":{}}]}]}"},
      {"phymode_number", Connected("\"spairport_network_phymode\":11")},
      {"signal_object", Connected("\"spairport_signal_noise\":{}")},
      {"channel_bool", Connected("\"spairport_network_channel\":true")},
      {"security_number", Connected("\"spairport_security_mode\":3")},
      {"network_not_object", Connected("").replace(Connected("").find("{}"), 2, "[]")},
  };
  for (const auto& [name, json] : cases)
    EXPECT_THROW(WifiParsers::ParseSystemProfiler(json), Contracts::JsonError) << name;
}

// The known prefix is dropped, underscores become hyphens and only the first word is fully
// upper-cased, so a second wpa2 turns into Wpa2. Input with no words left after the prefix comes
// back unchanged.
TEST(WifiHelpersTest, SecurityTextTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"spairport_security_mode_wpa2_personal", "WPA2-Personal"},
      {"spairport_security_mode_wpa3_transition", "WPA3-Transition"},
      {"spairport_security_mode_none", "Open"},
      {"spairport_security_mode_wpa2_enterprise", "WPA2-Enterprise"},
      {"spairport_security_mode_wpa_wpa2_personal_mixed", "WPA-Wpa2-Personal-Mixed"},
      {"wep", "WEP"},
      {"wpa2", "WPA2"},
      {"spairport_security_mode_", "spairport_security_mode_"},
      {"___", "___"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WifiParsers::SecurityText(in), out) << in;
}

TEST(WifiHelpersTest, BandAndNumbersTable) {
  // The leading digit picks the band, so 2GHz becomes 2.4 GHz and 60 GHz becomes 6 GHz. Other
  // text, blanks included, is returned as it came.
  const std::vector<std::pair<std::string, std::string>> bands = {
      {"5GHz", "5 GHz"},   {"2.4 GHz", "2.4 GHz"}, {"2GHz", "2.4 GHz"}, {"6 ghz", "6 GHz"}, {" 5 GHz ", "5 GHz"},
      {"60 GHz", "6 GHz"}, {"Unknown", "Unknown"}, {"  ", "  "},        {"", ""},
  };
  for (const auto& [in, out] : bands) EXPECT_EQ(WifiParsers::NormalizeBand(in), out) << in;

  const std::vector<std::pair<std::optional<std::int32_t>, std::optional<std::string>>> channels = {
      {1, "2.4 GHz"}, {14, "2.4 GHz"},     {15, std::nullopt}, {31, std::nullopt},           {32, "5 GHz"},
      {177, "5 GHz"}, {178, std::nullopt}, {0, std::nullopt},  {std::nullopt, std::nullopt},
  };
  for (const auto& [in, out] : channels) EXPECT_EQ(WifiParsers::BandFromChannel(in), out);

  // The whole text must be one integer once outer spaces are trimmed. One past INT32_MAX gives
  // none instead of wrapping, and so do bytes outside ASCII.
  const std::vector<std::pair<std::string, std::optional<std::int32_t>>> ints = {
      {"42", 42},
      {" -7 ", -7},
      {"+3", 3},
      {"2147483647", INT32_MAX},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"1.0", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"\xD9\xA3", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [in, out] : ints) EXPECT_EQ(WifiParsers::ParseInt(in), out) << in;

  // A comma or a point may separate the decimals, and either side of the point may be empty. The
  // expected values are exact in binary, so plain equality works.
  const std::vector<std::pair<std::string, std::optional<double>>> doubles = {
      {"1200,5", 1200.5},
      {"864", 864.0},
      {" -1.5e2 ", -150.0},
      {"+.5", 0.5},
      {"5.", 5.0},
      {"NaN", std::nullopt},
      {"Infinity", std::nullopt},
      {"-inf", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
      {"1.2.3", std::nullopt},
      {"e5", std::nullopt},
      {"", std::nullopt},
      {"1e", std::nullopt},
  };
  for (const auto& [in, out] : doubles) EXPECT_EQ(WifiParsers::ParseDouble(in), out) << in;

  const std::vector<std::pair<std::int32_t, std::int32_t>> percents = {
      {-50, 100}, {-65, 70}, {-100, 0}, {-30, 100}, {-110, 0}, {-75, 50}, {INT32_MIN, 0}, {INT32_MAX, 100},
  };
  for (const auto& [rssi, percent] : percents) EXPECT_EQ(WifiParsers::SignalPercentFromRssi(rssi), percent) << rssi;
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
