#pragma once
// The watch's sense of time: a monotonic reading, the UTC clock, timers that call back at an
// absolute time, and waits until an absolute deadline. The system clock is the real one (its
// timers are the process's one timer table); tests drive a fake one, so that hours of
// watching run in moments.
#include <chrono>
#include <memory>

#include "contract/instant.h"
#include "util/awaitable.h"
#include "util/cancel.h"
#include "util/clock.h"

namespace Halvorn::Client::Monitoring {

class MonitorClock : public Util::Clock {
 public:
  virtual Contracts::Instant UtcNow() const = 0;
  // Returns at `deadline` (at once when it has passed); throws Util::OperationCancelled
  // when `cancel` is cancelled first.
  virtual asio::awaitable<void> SleepUntil(TimePoint deadline, Util::CancelToken cancel) = 0;
};

// steady_clock, the system's UTC time and the process's timer table.
std::shared_ptr<MonitorClock> SystemMonitorClock();

}  // namespace Halvorn::Client::Monitoring
