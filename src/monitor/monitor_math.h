#pragma once
// Arithmetic of monitor mode.
#include <chrono>
#include <optional>
#include <string_view>

namespace Halvorn::Client::Monitoring::MonitorMath {

inline constexpr std::chrono::seconds MinDuration{10};
inline constexpr std::chrono::seconds MaxDuration{24 * 3600};

// The --monitor value: a plain number of minutes, or [N h][N m][N s] in that order
// (after trimming and lower-casing), from 10 s to 24 h inclusive; nothing otherwise.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

}  // namespace Halvorn::Client::Monitoring::MonitorMath
