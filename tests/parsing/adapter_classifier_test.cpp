/*
 * Runs a table of adapter descriptions through Classify and compares the kind string it returns
 * with the expected one. Rows share no state, so their order does not matter.
 */
#include "parsing/adapter_classifier.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace AC = Halvorn::Client::Parsing::AdapterClassifier;

// Rows are filled by position, and three neighbouring fields are strings, so swapping two of them
// still compiles but tests another case.
struct Row {
  std::string type, name, description;
  // isWifi makes en0 "wifi" even when its type is Ethernet; virtualAsEthernet turns bridge100 from
  // "other" into "ethernet".
  bool isWifi, virtualAsEthernet;
  std::string kind;
};

TEST(AdapterClassifier, Table) {
  // The reported type alone does not decide: eth9 has type Ethernet, yet its description makes it
  // "loopback".
  const std::vector<Row> rows{
      {"Loopback", "whatever", "", false, false, "loopback"},
      {"Unknown", "lo0", "", false, false, "loopback"},
      {"Ethernet", "eth9", "Npcap Loopback Adapter", false, false, "loopback"},
      {"Unknown", "utun3", "", false, false, "vpn"},
      {"Unknown", "bridge100", "", false, false, "other"},
      {"Unknown", "bridge100", "", false, true, "ethernet"},
      // The virtual rule comes before the Wi-Fi flag.
      {"Wireless80211", "bridge100", "", true, false, "other"},
      {"Unknown", "en0", "", true, false, "wifi"},
      {"Ethernet", "en0", "", true, false, "wifi"},
      {"Wireless80211", "en1", "", false, false, "wifi"},
      {"Ethernet", "en5", "", false, false, "ethernet"},
      {"GigabitEthernet", "en7", "", false, false, "ethernet"},
      {"Unknown", "pdp_ip0", "", false, false, "cellular"},
      {"Wwanpp", "x", "", false, false, "cellular"},
      {"Unknown", "wwan0", "Mobile Broadband Connection", false, false, "cellular"},
      {"Unknown", "awdl0", "", false, false, "other"},
      {"Ppp", "ppp0", "", false, false, "vpn"},
      {"Tunnel", "gif0", "", false, false, "vpn"},
      // Name prefixes are case-sensitive; description fragments are not.
      {"Unknown", "UTUN1", "", false, false, "other"},
      {"Unknown", "UTUN1", "Corporate VPN link", false, false, "vpn"},
      {"Ethernet", "Ethernet 3", "TAP-Windows Adapter V9", false, false, "vpn"},
      {"Ethernet", "vEthernet (Default Switch)", "Hyper-V Virtual Ethernet Adapter", false, false, "other"},
      {"Ethernet", "docker0", "", false, true, "ethernet"},
      {"Unknown", "wg0", "", false, false, "vpn"},
      {"Unknown", "ipsec0", "", false, false, "vpn"},
      {"Unknown", "tailscale0", "", false, false, "vpn"},
  };
  for (const auto& r : rows) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing row. The
    // label omits the flags; the two Unknown bridge100 rows differ only by expected kind.
    EXPECT_EQ(AC::Classify(r.type, r.name, r.description, r.isWifi, r.virtualAsEthernet), r.kind)
        << r.type << " / " << r.name << " / " << r.description;
  }
}

}  // namespace
