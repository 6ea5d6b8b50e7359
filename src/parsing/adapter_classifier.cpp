/*
 * Sorts an adapter into a kind through a fixed chain of tests in which the first match wins, so
 * their order is part of the result. Loopback comes first, then virtual adapters, Wi-Fi, VPN and
 * cellular; the Ethernet types come last, so that a more telling name wins over them. Fragments
 * are searched in the lower-cased name and description together, while types, exact names and
 * prefixes are compared with their case as given.
 */
#include "parsing/adapter_classifier.h"

#include <array>
#include <initializer_list>

#include "util/text.h"

namespace Halvorn::Client::Parsing::AdapterClassifier {

namespace {

// Entries of the fragment tables have to be lower case: they are searched in lower-cased text,
// where a capital letter would never match.
constexpr std::array<std::string_view, 3> kLoopbackFragments{"npcap loopback", "loopback adapter",
                                                             "loopback pseudo-interface"};

constexpr std::array<std::string_view, 9> kVirtualFragments{"vethernet",
                                                            "hyper-v virtual ethernet",
                                                            "vmware virtual ethernet",
                                                            "vmnet",
                                                            "virtualbox host-only",
                                                            "vboxnet",
                                                            "docker",
                                                            "parallels",
                                                            "bridge100"};

constexpr std::array<std::string_view, 22> kVpnFragments{
    "wireguard",     "openvpn",         "tap-windows", "tap-",        "anyconnect",   "cisco",
    "globalprotect", "pangp",           "fortinet",    "forticlient", "zscaler",      "nordlynx",
    "tailscale",     "zerotier",        "sonicwall",   "juniper",     "pulse secure", "checkpoint",
    "check point",   "virtual private", "vpn",         "wintun"};

template <std::size_t N>
bool ContainsAny(const std::string& haystack, const std::array<std::string_view, N>& fragments) {
  for (const auto f : fragments)
    if (haystack.find(f) != std::string::npos) return true;
  return false;
}

bool StartsWithAny(std::string_view name, std::initializer_list<std::string_view> prefixes) {
  for (const auto p : prefixes)
    if (name.starts_with(p)) return true;
  return false;
}

bool IsOneOf(std::string_view value, std::initializer_list<std::string_view> options) {
  for (const auto o : options)
    if (value == o) return true;
  return false;
}

}  // namespace

std::string Classify(std::string_view typeName, std::string_view name, std::string_view description, bool isWifi,
                     bool virtualAsEthernet) {
  std::string haystack = Util::AsciiLower(name);
  // The space keeps the end of the name and the start of the description from running together
  // into a word that neither contains.
  haystack += ' ';
  haystack += Util::AsciiLower(description);

  if (typeName == "Loopback") return "loopback";
  if (name == "lo0" || name == "lo") return "loopback";
  if (ContainsAny(haystack, kLoopbackFragments)) return "loopback";
  // Virtual adapters come before Wi-Fi: a bridge over the Wi-Fi device is still a bridge.
  if (ContainsAny(haystack, kVirtualFragments)) return virtualAsEthernet ? "ethernet" : "other";
  if (isWifi || typeName == "Wireless80211") return "wifi";
  if (typeName == "Ppp" || typeName == "Tunnel") return "vpn";
  if (ContainsAny(haystack, kVpnFragments)) return "vpn";
  // Tested only at the front of the name, since letters as few as "tun" or "wg" could turn up
  // inside unrelated words. "utun" needs its own entry because it does not begin with "tun".
  if (StartsWithAny(name, {"utun", "tun", "ipsec", "ppp", "wg"})) return "vpn";
  if (typeName == "Wwanpp" || typeName == "Wwanpp2") return "cellular";
  if (haystack.find("mobile broadband") != std::string::npos || haystack.find("cellular") != std::string::npos ||
      name.starts_with("pdp_ip")) {
    return "cellular";
  }
  // An "Ethernet" type described as "TAP-Windows Adapter" has already returned "vpn" through
  // "tap-"; the type decides only when no earlier test matched.
  if (IsOneOf(typeName, {"Ethernet", "Ethernet3Megabit", "FastEthernetT", "FastEthernetFx", "GigabitEthernet"}))
    return "ethernet";
  return "other";
}

}  // namespace Halvorn::Client::Parsing::AdapterClassifier
