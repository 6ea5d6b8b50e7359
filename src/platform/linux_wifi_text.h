#pragma once
// Readers of the Linux wireless listings: `iw dev IF link` and /proc/net/wireless.
#include <optional>
#include <string>
#include <string_view>

#include "contract/environment_records.h"

namespace Halvorn::Client::Platform::LinuxWifiText {

// `iw dev IF link`: none for "Not connected." or anything without "Connected to".
std::optional<Contracts::WifiInfo> ParseIwLink(std::string_view text);

// /proc/net/wireless: the line of `interfaceName`; none when it is missing or shows no
// link quality (not associated).
std::optional<Contracts::WifiInfo> ParseProcWireless(std::string_view text, std::string_view interfaceName);

// The channel number of a centre frequency in MHz (2.4, 5 and 6 GHz bands).
std::optional<std::int32_t> ChannelOfFrequency(double mhz);
std::optional<std::string> BandOfFrequency(double mhz);

}  // namespace Halvorn::Client::Platform::LinuxWifiText
