#pragma once
// One echo a second toward one target, its answers written into the target's recorder.
//
// The macOS program runs its ping tool per target (/sbin/ping -n -i 1, /sbin/ping6) through
// the streaming process runner; elsewhere the system's ICMP engine sends the echoes on
// absolute deadlines. Tests hand the watch a pinger of their own.
#include <chrono>
#include <memory>

#include <boost/asio/ip/address.hpp>

#include "monitor/monitor_clock.h"
#include "monitor/monitor_recorder.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Monitoring {

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Pings `address` until `cancel` (or at most for `limit`). Calls recorder->MarkStarted
  // once the echoes are under way, or MarkNotStarted when nothing could be started.
  // Ends quietly on cancellation; a pinger that ends or fails early simply stops
  // answering, so its remaining samples count as lost.
  virtual asio::awaitable<void> RunAsync(asio::ip::address address, std::shared_ptr<Recorder> recorder,
                                         std::chrono::milliseconds limit, Util::CancelToken cancel) = 0;
};

// The ping tools of the macOS program, through system->Processes.
std::shared_ptr<Pinger> MakeToolPinger(std::shared_ptr<const Platform::System> system,
                                       std::shared_ptr<MonitorClock> clock);
// The ICMP engine (system->Icmp): one echo per second on absolute deadlines, each answer
// accepted until it leaves the settled window (2 s).
std::shared_ptr<Pinger> MakeEnginePinger(std::shared_ptr<const Platform::System> system,
                                         std::shared_ptr<MonitorClock> clock);

}  // namespace Halvorn::Client::Monitoring
