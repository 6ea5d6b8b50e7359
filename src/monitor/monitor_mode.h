#pragma once
// Monitor mode: watches the connection for a while before the checks run.
#include "util/awaitable.h"

#include <chrono>
#include <memory>
#include <string>

#include "monitor/watch_servers.h"  // IWYU pragma: export

namespace Halvorn::Contracts {
struct MonitorResult;
}

namespace Halvorn::Client {
namespace ConsoleUi {
class Ui;
}
namespace Util {
class CancelToken;
}
namespace Platform {
struct System;
}
}  // namespace Halvorn::Client

namespace Halvorn::Client::Monitoring {

struct MonitorMode {
  // Watches for `duration`; `stop` (the first Ctrl+C) ends only the watch, `run` ends the run.
  static asio::awaitable<Contracts::MonitorResult> RunAsync(std::shared_ptr<const Platform::System> system,
                                                            std::chrono::seconds duration, WatchServers servers,
                                                            ConsoleUi::Ui& ui, Util::CancelToken stop,
                                                            Util::CancelToken run);

  // Clock text: "H:MM:SS" from one hour on, else "M:SS"; fractions of a second dropped.
  static std::string FormatDuration(std::chrono::duration<double> duration);
};

}  // namespace Halvorn::Client::Monitoring
