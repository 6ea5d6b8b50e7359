#include "monitor/monitor_mode.h"

#include <cmath>

#include "contract/report.h"
#include "util/cancel.h"

namespace Halvorn::Client::Monitoring {

std::string MonitorMode::FormatDuration(std::chrono::duration<double> duration) {
  const double secondsDouble = std::max(0.0, duration.count());
  const long long total = static_cast<long long>(std::floor(secondsDouble));
  const long long hours = total / 3600, minutes = (total / 60) % 60, seconds = total % 60;
  auto two = [](long long v) { return (v < 10 ? "0" : "") + std::to_string(v); };
  if (hours >= 1) return std::to_string(hours) + ":" + two(minutes) + ":" + two(seconds);
  return std::to_string(total / 60) + ":" + two(seconds);
}

}  // namespace Halvorn::Client::Monitoring
