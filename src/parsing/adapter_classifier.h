#pragma once
// Names the kind of a network adapter for the report.

#include <string>
#include <string_view>

namespace Halvorn::Client::Parsing::AdapterClassifier {

// One of "loopback", "wifi", "vpn", "cellular", "ethernet" or "other".
// `typeName` is the platform's interface-type name ("Loopback",
// "Wireless80211", "Ethernet", ...); `isWifi` says the device is one of the
// Wi-Fi hardware ports; `virtualAsEthernet` counts a recognised virtual
// adapter as "ethernet" instead of "other".
std::string Classify(std::string_view typeName, std::string_view name, std::string_view description, bool isWifi,
                     bool virtualAsEthernet);

}  // namespace Halvorn::Client::Parsing::AdapterClassifier
