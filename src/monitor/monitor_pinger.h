#pragma once
// One echo a second toward each watched target, the answers written into the targets'
// recorders.
//
// The macOS program runs its ping tool per target (/sbin/ping -n -i 1, /sbin/ping6) through
// the streaming process runner; elsewhere the system's ICMP engine sends the echoes of
// every target on absolute deadlines, all of one second from one timer. Tests hand the
// watch a pinger of their own.
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "monitor/monitor_recorder.h"
#include "platform/clock.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Monitoring {

// A watched address and the recorder of its answers.
struct Watched {
  asio::ip::address Address;
  std::shared_ptr<Recorder> Answers;
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Pings every target until `cancel` (or at most for `limit`). Calls MarkStarted on a
  // target's recorder once its echoes are under way, or MarkNotStarted when nothing could
  // be started for it. Ends quietly on cancellation; a target whose echoes end or fail early
  // simply stops answering, so its remaining samples count as lost.
  virtual asio::awaitable<void> RunAsync(std::vector<Watched> targets, std::chrono::milliseconds limit,
                                         Util::CancelToken cancel) = 0;
};

// The ping tools of the macOS program, one per target, through system->Processes.
std::shared_ptr<Pinger> MakeToolPinger(std::shared_ptr<const Platform::System> system,
                                       std::shared_ptr<Platform::Clock> clock);
// The ICMP engine (system->Icmp): each second one timer sends the echoes of every target
// (start + n s, absolute), each answer accepted until it leaves the settled window (2 s).
// Runs on the loop, and so must `clock`'s timers (the steady clock's do).
std::shared_ptr<Pinger> MakeEnginePinger(std::shared_ptr<const Platform::System> system,
                                         std::shared_ptr<Platform::Clock> clock);

}  // namespace Halvorn::Client::Monitoring
