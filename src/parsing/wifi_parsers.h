#pragma once
// Wi-Fi association from the system's own reports: the macOS system report
// ("system_profiler SPAirPortDataType -json") and the Windows wireless listing
// ("netsh wlan show interfaces", reached only on that system).

#include "contract/environment_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halvorn::Client::Parsing::WifiParsers {

// Largest report read (the tool's real output is a few hundred KiB at most).
inline constexpr std::size_t MaxSystemProfilerBytes = 8u << 20;

// The first usable interface of the report; none for text that is not JSON, a document
// without the expected members, or no usable interface. A member of an unexpected kind
// (a root that is not an object, an object where text is read) throws Contracts::JsonError.
std::optional<Contracts::WifiInfo> ParseSystemProfiler(std::string_view json);

using NetshPair = std::pair<std::string, std::string>;  // key, value
using NetshBlock = std::vector<NetshPair>;

// The listing's interface blocks one at a time: a block begins at a second "Name" key.
class InterfaceBlocks {
 public:
  explicit InterfaceBlocks(std::string_view text) : rest_(text) {}
  explicit InterfaceBlocks(std::string&&) = delete;  // the reader keeps a view of the text
  // The next block, or none when the text is used up. The text must outlive the reader.
  std::optional<NetshBlock> Next();

 private:
  std::string_view rest_;
  bool done_ = false;
  std::optional<NetshPair> pending_;  // the "Name" pair that began the next block
};

// All blocks at once.
std::vector<NetshBlock> SplitInterfaces(std::string_view text);

// One interface block, with the fallbacks for listings in other languages.
Contracts::WifiInfo ParseNetshBlock(const NetshBlock& block);

// The first connected interface of the listing, or none.
std::optional<Contracts::WifiInfo> ParseNetsh(std::string_view text);

// "spairport_security_mode_wpa2_personal" -> "WPA2-Personal", "..._none" -> "Open".
std::string SecurityText(std::string_view mode);
// "5GHz", "5 ghz" -> "5 GHz"; "2.4GHz" -> "2.4 GHz"; "6GHz" -> "6 GHz"; others unchanged.
std::string NormalizeBand(std::string_view band);
// Channels 1-14: "2.4 GHz"; 32-177: "5 GHz"; otherwise none.
std::optional<std::string> BandFromChannel(std::optional<std::int32_t> channel);
// Locale-independent: optional sign, ASCII digits, blanks around.
std::optional<std::int32_t> ParseInt(std::string_view text);
// Locale-independent, "," counts as the decimal point; finite values only.
std::optional<double> ParseDouble(std::string_view text);

// 2 x RSSI + 200, clamped to 0..100 (computed in 64 bits).
std::int32_t SignalPercentFromRssi(std::int32_t rssiDbm);

}  // namespace Halvorn::Client::Parsing::WifiParsers
