/*
 * Finds the largest ICMP payload that reaches one address with fragmentation forbidden, and
 * derives the path MTU from it. SweepAsync wraps a platform-specific probe in a callable that
 * takes a payload size and hands it to the search, which awaits it for the sizes it tries. A probe
 * answers true for a reply and false for "does not fit" or silence. It throws UnsupportedOperation
 * when it cannot run at all, and SweepAsync turns that into a status instead of an error.
 */
#include "collectors/mtu_sweep_collector.h"

#include <stdexcept>

#include "contract/report.h"
#include "parsing/mtu_search.h"
#include "parsing/ping_parsers.h"
#include "platform/icmp_echo.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {

namespace {

using namespace std::chrono_literals;

constexpr std::int32_t Smallest = 1200;
constexpr std::int32_t LargestV4 = 1472;  // a 1500-byte packet: 20 IP + 8 ICMP header bytes
constexpr std::int32_t LargestV6 = 1452;  // a 1500-byte packet: 40 IPv6 + 8 ICMPv6 header bytes
constexpr int Attempts = 3;
constexpr auto BetweenAttempts = 150ms;
// Longer than the 1000 ms reply wait given to ping, so that tool can finish by itself. The ping6
// call gets no such wait and is bounded by this limit alone.
constexpr auto ToolLimit = 1500ms;

// The probe cannot run here at all: the sweep is "unsupported".
class UnsupportedOperation : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One size can take three runs of 1.5 s and two pauses of 150 ms, about 4.8 s, before silence
// counts as "does not fit".
asio::awaitable<bool> MacPingAsync(std::shared_ptr<const Platform::System> system, asio::ip::address address,
                                   std::int32_t size, Util::CancelToken cancel) {
  const bool v6 = address.is_v6();
  std::vector<std::string> args{"-D", "-n", "-c", "1"};
  if (!v6) {
    args.push_back("-W");
    args.push_back("1000");
  }
  args.push_back("-s");
  args.push_back(std::to_string(size));
  args.push_back(address.to_string());
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    if (attempt > 0) co_await Util::Delay(Platform::ClockOf(system.get()), BetweenAttempts, cancel);
    std::optional<Util::Proc::Result> run;
    if (system->Processes)
      run = co_await system->Processes->RunAsync(v6 ? "/sbin/ping6" : "/sbin/ping", args, ToolLimit, cancel);
    cancel.ThrowIfCancellationRequested();
    if (!run) throw UnsupportedOperation("ping unavailable");
    // Tested before the output is parsed: a refused option would otherwise look like a lost packet
    // and end as a false "too large".
    if (Util::ContainsIgnoreAsciiCase(run->StdErr, "not permitted"))
      throw UnsupportedOperation("IPv6 don't-fragment needs root");
    if (!Parsing::PingParsers::ParseReplyTimes(run->StdOut).empty()) co_return true;
    // An explicit size refusal settles the question, so the remaining attempts are skipped; only
    // silence is retried.
    if (Util::ContainsIgnoreAsciiCase(run->StdOut, "frag needed") ||
        Util::ContainsIgnoreAsciiCase(run->StdErr, "too long"))
      co_return false;
  }
  co_return false;
}

asio::awaitable<bool> EngineProbeAsync(std::shared_ptr<Util::Clock> clock, std::shared_ptr<Platform::IcmpEcho> icmp,
                                       asio::ip::address address, std::int32_t size, Util::CancelToken cancel) {
  if (!icmp) throw UnsupportedOperation("no ICMP engine");
  for (int attempt = 0; attempt < Attempts; ++attempt) {
    if (attempt > 0) co_await Util::Delay(clock, BetweenAttempts, cancel);
    // Built anew for each attempt because EchoAsync takes it by move.
    Platform::EchoRequest request;
    request.Target = address;
    request.PayloadBytes = size;
    request.Ttl = 64;
    request.DontFragment = true;
    request.Limit = 1000ms;
    auto result = co_await icmp->EchoAsync(std::move(request), cancel);
    switch (result.Status) {
      case Platform::EchoStatus::Reply: co_return true;
      // A router or our own stack said the size does not fit: no retries.
      case Platform::EchoStatus::TooBig:
      case Platform::EchoStatus::LocalTooBig: co_return false;
      case Platform::EchoStatus::NotPermitted: throw UnsupportedOperation("no ICMP socket permitted");
      default: break;  // no answer: try again
    }
  }
  co_return false;
}

}  // namespace

asio::awaitable<Contracts::MtuSweepResult> MtuSweepCollector::SweepAsync(std::shared_ptr<const Platform::System> system,
                                                                         std::string target, asio::ip::address address,
                                                                         Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  Contracts::MtuSweepResult r;
  r.Target = std::move(target);
  const bool v6 = address.is_v6();
  r.IpVersion = v6 ? 6 : 4;
  Parsing::MtuSearch::Probe probe;
  if (system->IsMacos()) {
    // The probe owns copies of all it needs, and the coroutine takes its arguments by value, so
    // neither depends on this frame's locals.
    probe = [system, address, cancel](std::int32_t size) { return MacPingAsync(system, address, size, cancel); };
  } else {
    auto icmp = system->Icmp;
    auto clock = Platform::ClockOf(system.get());
    probe = [clock, icmp, address, cancel](std::int32_t size) {
      return EngineProbeAsync(clock, icmp, address, size, cancel);
    };
  }
  try {
    auto largest =
        co_await Parsing::MtuSearch::FindLargestAsync(Smallest, v6 ? LargestV6 : LargestV4, std::move(probe));
    if (largest) {
      r.MaxPayload = *largest;
      // Adds the IP and ICMP headers back: 1472 + 28 = 1500 for IPv4, 1452 + 48 = 1500 for IPv6.
      r.PathMtu = *largest + (v6 ? 48 : 28);
      r.Status = "ok";
    } else {
      r.Status = "icmp-blocked";
    }
  } catch (const UnsupportedOperation&) {
    r.Status = "unsupported";
  } catch (...) {
    // A cancelled sweep gives no result. The token is checked too, so another exception raised
    // after cancellation is not reported as "error".
    if (Util::IsCancellation(std::current_exception()) || cancel.IsCancellationRequested()) throw;
    r.Status = "error";
  }
  co_return r;
}

}  // namespace Halvorn::Client::Collectors
