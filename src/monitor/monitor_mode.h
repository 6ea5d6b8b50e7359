#pragma once
// Monitor mode: watches the connection for a while before the checks run.
//
// Up to six targets (router over IPv4 and IPv6, the two single-family check servers, the
// public address and the first DNS server) are pinged once a second; a status line shows
// the loss every 3 s; the result holds the buckets and outages of the watch.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "monitor/watch_servers.h"  // IWYU pragma: export
#include <boost/asio/ip/address.hpp>

#include "collectors/interfaces_collector.h"
#include "collectors/target_list.h"
#include "contract/report.h"
#include "monitor/monitor_math.h"
#include "monitor/monitor_pinger.h"
#include "platform/clock.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client {
namespace ConsoleUi {
class Ui;
}
namespace Platform {
struct System;
}
}  // namespace Halvorn::Client

namespace Halvorn::Client::Monitoring {

struct MonitorMode {
  // Fixed values of the watch.
  static constexpr std::int32_t IntervalMs = 1000;
  static constexpr std::chrono::seconds StatusEvery{3};
  static constexpr std::chrono::seconds FullLineEvery{60};  // redirected output
  static constexpr std::chrono::seconds SettledWindow{2};
  static constexpr std::chrono::seconds EarlyStopMargin{2};

  // A watched address: its record and the address it was made from.
  struct Target {
    Contracts::MonitorTarget Record;
    asio::ip::address Address;
  };

  // The resolver's addresses of a name in one family (4 or 6).
  using LookupFn = Collectors::FamilyLookup;

  // What the watch reaches outside itself.
  struct Environment {
    std::shared_ptr<Platform::Clock> Clock;
    std::shared_ptr<Monitoring::Pinger> Pinger;
    std::function<asio::awaitable<Collectors::InterfaceScan>(Util::CancelToken)> Scan;
    LookupFn Lookup;  // the system resolver, one family (4 or 6)
  };
  // The running platform's: its ping tools on macOS, the ICMP engine elsewhere.
  static Environment SystemEnvironment(std::shared_ptr<const Platform::System> system);

  // Watches for `duration`; `stop` (the first Ctrl+C) ends only the watch, `run` ends the
  // run (its cancellation passes on).
  static asio::awaitable<Contracts::MonitorResult> RunAsync(std::shared_ptr<const Platform::System> system,
                                                            std::chrono::seconds duration, WatchServers servers,
                                                            ConsoleUi::Ui& ui, Util::CancelToken stop,
                                                            Util::CancelToken run);
  static asio::awaitable<Contracts::MonitorResult> RunAsync(Environment env, std::chrono::seconds duration,
                                                            WatchServers servers, ConsoleUi::Ui& ui,
                                                            Util::CancelToken stop, Util::CancelToken run);

  // The host (brackets removed) as a literal of `family`, else the resolver's first address
  // of that family; nothing for a literal of the other family or a failed lookup.
  static asio::awaitable<std::optional<asio::ip::address>> Resolve(std::string host, int family, LookupFn lookup,
                                                                   Util::CancelToken cancel);
  // Appends a target unless the address is absent, already a target, or IPv6 while IPv6
  // is not allowed (no interface address with a ":").
  static void AddTarget(std::vector<Target>& targets, bool ipv6Allowed, std::string label,
                        std::optional<asio::ip::address> address);
  // One series per recorder; the last 2 s of `elapsed` are left out. Without times the
  // series still tell which samples were answered (enough for the status line).
  static std::vector<SeriesData> Snapshot(std::span<const std::shared_ptr<Recorder>> recorders,
                                          std::chrono::duration<double> elapsed, bool withTimes = true);
  static std::string StatusName(const Contracts::MonitorTarget& target);
  // "-" with nothing sent, else the loss in percent with at most one decimal: "12.5%".
  static std::string LossText(const SeriesData& series);
  // "0:06 / 10:00  loss: router 0%, zelvra 20%  outages: 0"
  static std::string StatusText(std::chrono::duration<double> elapsed, std::chrono::seconds duration,
                                std::span<const Target> targets, std::span<const SeriesData> series,
                                std::size_t outages);
  // The status text within `width` columns, for the live line, which is redrawn in place and
  // must never wrap: the whole text when it fits; else the loss part shortened, in turn, to
  // the targets that lost echoes and "others 0%" ("all 0%" when none did), to the worst
  // target ("worst zelvra 20%"), to the worst loss alone ("worst 20%").
  static std::string FittedStatusText(std::chrono::duration<double> elapsed, std::chrono::seconds duration,
                                      std::span<const Target> targets, std::span<const SeriesData> series,
                                      std::size_t outages, std::size_t width);

  // Clock text: "H:MM:SS" from one hour on, else "M:SS"; fractions of a second dropped.
  static std::string FormatDuration(std::chrono::duration<double> duration);
};

}  // namespace Halvorn::Client::Monitoring
