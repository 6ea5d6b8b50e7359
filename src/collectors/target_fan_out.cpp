// The fan-out entry points: one per-target run each, started together, in the targets' order.
#include "collectors/mtu_sweep_collector.h"
#include "collectors/traceroute_collector.h"
#include "contract/report.h"
#include "util/async.h"
#include "util/task_group.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<std::vector<Contracts::TracerouteResult>> TracerouteCollector::TraceAllAsync(
    std::shared_ptr<const Platform::System> system, std::vector<TargetAddress> targets, Util::CancelToken cancel) {
  // Each run takes its target by value, so the name can be moved out while the address is copied
  // from the same object. The captured pointer is copied into each run.
  auto one = [system](TargetAddress t, Util::CancelToken c) {
    return TraceAsync(system, std::move(t.Target), t.Address, c);
  };
  co_return co_await Util::WhenAllOf(std::move(targets), std::move(one), std::move(cancel));
}

asio::awaitable<std::vector<Contracts::MtuSweepResult>> MtuSweepCollector::SweepAllAsync(
    std::shared_ptr<const Platform::System> system, std::vector<TargetAddress> targets, Util::CancelToken cancel) {
  // Here `c` is the token the fan-out hands to one run; the outer `cancel` is moved away below and
  // is not captured.
  auto one = [system](TargetAddress t, Util::CancelToken c) {
    return SweepAsync(system, std::move(t.Target), t.Address, c);
  };
  co_return co_await Util::WhenAllOf(std::move(targets), std::move(one), std::move(cancel));
}

}  // namespace Halvorn::Client::Collectors
