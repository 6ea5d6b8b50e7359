/*
 * Extracts a few labelled values from short line-based listings. The Wi-Fi reader pairs two lines,
 * remembering a port name until its device line arrives. The DHCP reader stops at the first line
 * with its label, while the version reader gathers its parts from the whole text before joining
 * them.
 */
#include "parsing/mac_tool_parsers.h"

#include "util/text.h"

namespace Halvorn::Client::Parsing::MacToolParsers {

std::set<std::string> ParseWifiDevices(std::string_view listing) {
  static constexpr std::string_view kPort = "Hardware Port:";
  static constexpr std::string_view kDevice = "Device:";
  std::set<std::string> devices;
  // A view into `listing`, set by a port line and cleared by the device line that follows it. A
  // device line without a pending port is ignored.
  std::optional<std::string_view> port;
  for (const auto raw : Util::SplitLinesKeepCr(listing)) {
    const auto line = Util::TrimAscii(raw);
    if (line.starts_with(kPort)) {
      port = Util::TrimAscii(line.substr(kPort.size()));
    } else if (line.starts_with(kDevice) && port) {
      // The port name only has to contain one of these words, in any letter case.
      if (Util::ContainsIgnoreAsciiCase(*port, "Wi-Fi") || Util::ContainsIgnoreAsciiCase(*port, "AirPort"))
        devices.emplace(Util::TrimAscii(line.substr(kDevice.size())));
      port.reset();  // one device per port block
    }
  }
  return devices;
}

std::optional<std::string> ParseDhcpServer(std::string_view listing) {
  for (const auto raw : Util::SplitLinesKeepCr(listing)) {
    const auto line = Util::TrimAscii(raw);
    if (!line.starts_with("server_identifier")) continue;
    const auto colon = line.find(':');
    // The first matching line settles the answer; later lines are not tried when it has no colon
    // or value.
    if (colon == std::string_view::npos) return std::nullopt;
    const auto server = Util::TrimAscii(line.substr(colon + 1));
    // An empty value names no server.
    if (server.empty()) return std::nullopt;
    return std::string(server);
  }
  return std::nullopt;
}

std::optional<std::string> ParseOsVersion(std::string_view listing) {
  std::optional<std::string> name, version, build;
  for (const auto line : Util::SplitLinesKeepCr(listing)) {
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto key = Util::TrimAscii(line.substr(0, colon));
    std::string value(Util::TrimAscii(line.substr(colon + 1)));
    if (key == "ProductName") {
      name = std::move(value);
    } else if (key == "ProductVersion") {
      version = std::move(value);
    } else if (key == "BuildVersion") {
      build = std::move(value);
    }
  }
  // Only the version is required: "14.5" alone gives "macOS 14.5", and the build is appended in
  // parentheses when present.
  if (!version) return std::nullopt;
  std::string text = name.value_or("macOS") + " " + *version;
  if (build) text += " (" + *build + ")";
  return text;
}

}  // namespace Halvorn::Client::Parsing::MacToolParsers
