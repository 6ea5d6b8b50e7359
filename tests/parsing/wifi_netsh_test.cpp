/*
 * Pins the reading of Windows "netsh wlan show interfaces" output, in English and in other
 * languages. The text is cut into one block of key and value pairs per adapter, a block is turned
 * into a WifiInfo, and ParseNetsh does both and returns a single record or nothing. Known keys are
 * read directly; where they are missing, the shape of a value or its position after the radio type
 * decides. The tests go from the whole listing down to single blocks.
 */
#include "support/fixture.h"
#include "parsing/wifi_parsers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Halvorn::Contracts {
// Readable failures for the record.
static void PrintTo(const WifiInfo& w, std::ostream* out) {
  *out << "{connected=" << w.Connected << " radio=" << w.RadioType.value_or("-") << " band=" << w.Band.value_or("-")
       << " channel=" << (w.Channel ? std::to_string(*w.Channel) : "-")
       << " signal=" << (w.SignalPercent ? std::to_string(*w.SignalPercent) : "-")
       << " rssi=" << (w.RssiDbm ? std::to_string(*w.RssiDbm) : "-")
       << " rx=" << (w.ReceiveRateMbps ? std::to_string(*w.ReceiveRateMbps) : "-")
       << " tx=" << (w.TransmitRateMbps ? std::to_string(*w.TransmitRateMbps) : "-")
       << " auth=" << w.Authentication.value_or("-") << "}";
}
}  // namespace Halvorn::Contracts

namespace Halvorn::Client::Parsing {
namespace {

using Contracts::WifiInfo;
using WifiParsers::NetshBlock;

std::string Fixture(const std::string& name) { return ZcTest::Fixture("windows/" + name); }

struct ListingCase {
  std::string name;
  std::string text;
  std::optional<WifiInfo> expected;
};

std::vector<ListingCase> ListingCases() {
  std::vector<ListingCase> cases;
  {
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11ax";
    w.Band = "5 GHz";
    w.Channel = 44;
    w.SignalPercent = 92;
    w.RssiDbm = -45;
    w.ReceiveRateMbps = 1201;
    w.TransmitRateMbps = 960.5;
    w.Authentication = "WPA2-Personal";
    cases.push_back({"english_connected", Fixture("netsh_wlan_show_interfaces_connected.txt"), w});
  }
  {
    // Key words in German: position after the radio type gives channel, rates and security;
    // no "State" key, so radio type plus signal mean connected.
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11ac";
    w.Band = "5 GHz";
    w.Channel = 36;
    w.SignalPercent = 88;
    w.ReceiveRateMbps = 866.7;
    w.TransmitRateMbps = 780;
    w.Authentication = "WPA2-Personal";
    cases.push_back({"german_fallbacks", Fixture("netsh_wlan_show_interfaces_german.txt"), w});
  }
  {
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11n";
    w.Band = "2.4 GHz";
    w.Channel = 6;
    w.SignalPercent = 71;
    w.ReceiveRateMbps = 144.4;
    w.TransmitRateMbps = 144.4;
    w.Authentication = "WPA2-Personal";
    // This listing holds two blocks, "Wi-Fi" and "Wi-Fi 2", as the splitting test below shows, yet
    // ParseNetsh returns one record.
    cases.push_back({"second_adapter_connected", Fixture("netsh_wlan_show_interfaces_two_adapters.txt"), w});
  }
  // Without a connected adapter the whole result is empty. ParseNetshBlock differs: it returns a
  // record with Connected set to false.
  cases.push_back({"disconnected", Fixture("netsh_wlan_show_interfaces_disconnected.txt"), std::nullopt});
  cases.push_back({"empty", "", std::nullopt});
  cases.push_back({"no_pairs", "The Wireless AutoConfig Service (wlansvc) is not running.\r\n", std::nullopt});
  return cases;
}

TEST(WifiNetshTest, ParseNetshTable) {
  for (const auto& c : ListingCases()) EXPECT_EQ(WifiParsers::ParseNetsh(c.text), c.expected) << c.name;
}

TEST(WifiNetshTest, SplitInterfacesTable) {
  // A line is split at its first colon only, so "x : 1 : 2" has the value "1 : 2", and a line
  // without a colon is dropped. The name key starts a block in any case. A repeated key keeps the
  // later value, even an empty one.
  const std::vector<std::pair<std::string, std::vector<NetshBlock>>> cases = {
      {"", {}},
      {"no pairs here\n", {}},
      {"  Name : A\r\n  State : connected\r\n\r\n  NAME : B\r\n  x : 1 : 2\r\n",
       {{{"Name", "A"}, {"State", "connected"}}, {{"NAME", "B"}, {"x", "1 : 2"}}}},
      // Keys before the first name stay in the first block; a second name starts the next.
      {"State : on\nName : A\nName : B\n", {{{"State", "on"}, {"Name", "A"}}, {{"Name", "B"}}}},
      {"Key:value\nKey : \n", {{{"Key", ""}}}},
  };
  for (const auto& [text, blocks] : cases) EXPECT_EQ(WifiParsers::SplitInterfaces(text), blocks) << text;

  // The reader hands out blocks one at a time.
  const std::string listing = Fixture("netsh_wlan_show_interfaces_two_adapters.txt");
  WifiParsers::InterfaceBlocks reader(listing);
  const auto first = reader.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->front(), (WifiParsers::NetshPair{"Name", "Wi-Fi"}));
  const auto second = reader.Next();
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->front(), (WifiParsers::NetshPair{"Name", "Wi-Fi 2"}));
  EXPECT_FALSE(reader.Next().has_value());
  // The second call checks that a finished reader stays finished and doesn't begin the listing
  // again.
  EXPECT_FALSE(reader.Next().has_value());
}

struct BlockCase {
  std::string name;
  NetshBlock block;
  WifiInfo expected;
};

TEST(WifiNetshTest, ParseNetshBlockTable) {
  std::vector<BlockCase> cases;
  {
    WifiInfo w;
    w.Connected = false;
    cases.push_back({"state_other_than_connected", {{"State", "disconnected"}}, w});
  }
  {
    // Skipped keys are never read, even when their value looks like a radio type or band.
    WifiInfo w;
    w.Connected = false;
    cases.push_back({"skipped_keys", {{"SSID", "802.11 fans"}, {"Profile", "5 GHz"}, {"State", "Connected"}}, w});
    // The vector holds a copy of w, so the expectation has to be changed there and not in w. The
    // capital in "Connected" must not matter.
    cases.back().expected.Connected = true;
  }
  {
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11g";
    w.SignalPercent = 100;
    w.Band = "2.4 GHz";
    // None of these keys is known, and the decimal comma in "2,4 GHz" still has to come out as
    // "2.4 GHz". Radio type plus signal stand in for the missing state.
    cases.push_back({"values_by_shape", {{"Funktyp", "802.11g"}, {"Frequenz", "2,4 GHz"}, {"Qualitaet", "100 %"}}, w});
  }
  {
    // Fewer than three numbers after the radio type: nothing is filled by position.
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11n";
    w.SignalPercent = 50;
    // Only 6 and 72 count as numbers; "50%" is recognized as the signal. With two numbers it is
    // unclear which is which, so even the channel stays empty.
    cases.push_back(
        {"too_few_numbers", {{"Type radio", "802.11n"}, {"Canal", "6"}, {"Debit", "72"}, {"Signal", "50%"}}, w});
  }
  {
    // Positions count from the radio type; only absent values are filled, a rate read by key stays.
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11ac";
    w.Channel = 36;
    // No pair names the band; it follows from channel 36.
    w.Band = "5 GHz";
    w.ReceiveRateMbps = 433;
    w.TransmitRateMbps = 300;
    w.SignalPercent = 60;
    // The numbers after the radio type are 36, 433 and 300, taken as channel, receive rate and
    // transmit rate. The 7 stands before the radio type; if it were counted, the channel would be
    // 7 and the receive rate 36.
    cases.push_back({"fill_only_absent",
                     {{"Tipo", "7"},
                      {"State", "connected"},
                      {"Radio type", "802.11ac"},
                      {"Kanal", "36"},
                      {"Recepcion", "433"},
                      {"Transmit rate (Mbps)", "300"},
                      {"Signal", "60%"}},
                     w});
  }
  {
    WifiInfo w;
    w.Connected = true;
    w.RadioType = "802.11ax";
    w.Authentication = "Open";
    w.SignalPercent = 40;
    cases.push_back({"open_after_radio", {{"Typ", "802.11ax"}, {"Auth", "Open"}, {"Signal", "40%"}}, w});
    // The case pushed above keeps its own copy, so this reset affects only the next one, where
    // "CCMP" must not be mistaken for an authentication.
    w.Authentication.reset();
    cases.push_back({"no_security_after_radio", {{"Typ", "802.11ax"}, {"Cipher", "CCMP"}, {"Signal", "40%"}}, w});
  }
  {
    WifiInfo w;
    w.Connected = false;
    w.RadioType = "802.11ax";
    // A radio type alone is no proof of a connection; without a state, a signal is needed too.
    cases.push_back({"no_state_no_signal", {{"Typ", "802.11ax"}}, w});
  }
  {
    WifiInfo w;
    w.Connected = true;
    w.Channel = std::nullopt;
    w.SignalPercent = std::nullopt;
    w.ReceiveRateMbps = std::nullopt;
    // An unreadable value empties its own field and leaves the rest of the block valid. "NaN"
    // matters because common floating-point parsers accept it, and a NaN rate would not even
    // compare equal to itself.
    cases.push_back({"unreadable_numbers",
                     {{"State", "connected"},
                      {"Channel", "auto"},
                      {"Signal", "strong"},
                      {"Receive rate (Mbps)", "NaN"},
                      {"Rssi", "-"}},
                     w});
  }
  for (const auto& c : cases) EXPECT_EQ(WifiParsers::ParseNetshBlock(c.block), c.expected) << c.name;
}

}  // namespace
}  // namespace Halvorn::Client::Parsing
