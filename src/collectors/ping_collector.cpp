/*
 * Measures round-trip times to a list of targets and condenses each series into one PingResult.
 * CollectAsync picks the path: on macOS one ping process per target, whose printed output is
 * parsed, elsewhere rounds of echoes through the ICMP engine. Both paths end in BuildResult, so
 * their records have the same form. In the engine path a shared EngineTarget carries each target's
 * counts from round to round, and a round starts only after all echoes of the previous one have
 * ended.
 */
#include "collectors/ping_collector.h"

#include <algorithm>

#include "contract/report.h"
#include "parsing/ping_parsers.h"
#include "platform/clock.h"
#include "platform/icmp_echo.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/rtt_stats.h"
#include "util/task_group.h"

namespace Halvorn::Client::Collectors {

namespace {

using namespace std::chrono_literals;

constexpr int Rounds = 10;
// A target without a single reply after this many echoes is dropped, so a silent one costs about
// three 1000 ms waits instead of ten.
constexpr int SilentDropAfter = 3;
constexpr auto MinimumRound = 200ms;
// Ten pings 0.2 s apart need about 1.8 s of sending plus the wait for the last reply, which leaves
// slack before the tool is stopped.
constexpr auto ToolLimit = 6s;

struct Series {
  std::int32_t Sent = 0;
  std::vector<double> Replies;
};

asio::awaitable<Contracts::PingResult> MacPingAsync(std::shared_ptr<const Platform::System> system, PingTarget target,
                                                    Util::CancelToken cancel) {
  const bool v6 = target.Address.is_v6();
  std::vector<std::string> args{"-n", "-c", "10", "-i", "0.2"};
  if (!v6) {
    args.push_back("-W");
    args.push_back("1000");
  }
  args.push_back(target.Address.to_string());
  std::optional<Util::Proc::Result> run;
  if (system->Processes)
    run = co_await system->Processes->RunAsync(v6 ? "/sbin/ping6" : "/sbin/ping", std::move(args), ToolLimit, cancel);
  cancel.ThrowIfCancellationRequested();
  // Without a tool run nothing was sent, so the record shows 0 sent rather than ten losses.
  if (!run) co_return PingCollector::BuildResult(target, 0, {});
  // Exit code and time-out do not matter: only what the tool printed counts.
  auto replies = Parsing::PingParsers::ParseReplyTimes(run->StdOut);
  // A run stopped early may print no summary; the 10 then assumed equals the "-c" count above.
  auto summary = Parsing::PingParsers::ParseSummary(run->StdOut);
  co_return PingCollector::BuildResult(target, summary ? summary->Transmitted : 10, replies);
}

// One target's state across the rounds; its reply list is shared between the rounds' echoes.
struct EngineTarget {
  Series Done;
  bool Active = true;
  bool NoSocket = false;
};

// Runs at most once per target and round, so the counts in the state are not changed by two echoes
// of the same target.
asio::awaitable<void> EngineEchoAsync(std::shared_ptr<Platform::IcmpEcho> icmp, std::shared_ptr<EngineTarget> state,
                                      asio::ip::address address, Util::CancelToken cancel) {
  Platform::EchoRequest request;
  request.Target = address;
  request.Ttl = 64;
  request.DontFragment = false;
  request.Limit = 1000ms;
  auto result = co_await icmp->EchoAsync(std::move(request), cancel);
  if (result.Status == Platform::EchoStatus::NotPermitted) {
    // No socket, no request: nothing was sent (not three losses).
    state->NoSocket = true;
    state->Active = false;
    co_return;
  }
  ++state->Done.Sent;
  if (result.Status == Platform::EchoStatus::Reply && result.RttMs) state->Done.Replies.push_back(*result.RttMs);
  // Judged after this echo is counted: three losses in a row at the start end the series, while
  // one early reply keeps the target active through all ten rounds.
  if (state->Done.Sent >= SilentDropAfter && state->Done.Replies.empty()) state->Active = false;
}

asio::awaitable<std::vector<Contracts::PingResult>> EnginePingAsync(std::shared_ptr<const Platform::System> system,
                                                                    std::vector<PingTarget> targets,
                                                                    Util::CancelToken cancel) {
  std::vector<std::shared_ptr<EngineTarget>> states;
  for (std::size_t i = 0; i < targets.size(); ++i) states.push_back(std::make_shared<EngineTarget>());
  auto icmp = system->Icmp;
  std::shared_ptr<Util::Clock> clock = system->Time;
  if (!clock) clock = Util::SteadyClock();
  // With no engine every target starts inactive, the first round finds nothing to do, and each
  // record shows 0 sent.
  if (!icmp)
    for (auto& s : states) s->Active = false;
  for (int round = 0; round < Rounds; ++round) {
    cancel.ThrowIfCancellationRequested();
    const auto started = clock->Now();
    // AllSettle: every echo of the round runs to its end (each honours the cancellation
    // itself) before the round is over; the first failure is rethrown then.
    Util::TaskGroup echoes(cancel, Util::JoinRule::AllSettle);
    bool any = false;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      if (!states[i]->Active) continue;
      any = true;
      // The state pointer and the address are copied into the closure, so an echo does not refer
      // to the loop's variables.
      echoes.Start([icmp, state = states[i], address = targets[i].Address](Util::CancelToken t) {
        return EngineEchoAsync(icmp, state, address, std::move(t));
      });
    }
    if (!any) break;
    co_await echoes.Join();
    // The pause counts from the round's start: if the slowest echo took 50 ms, 150 ms remain, and
    // after one of 300 ms the next round is already due. The last round needs no pause.
    if (round + 1 < Rounds) co_await Util::SleepUntil(clock, started + MinimumRound, cancel);
  }
  std::vector<Contracts::PingResult> out;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    const auto& s = *states[i];
    out.push_back(PingCollector::BuildResult(targets[i], s.NoSocket ? 0 : s.Done.Sent, s.Done.Replies));
  }
  co_return out;
}

}  // namespace

asio::awaitable<std::vector<Contracts::PingResult>> PingCollector::CollectAsync(
    std::shared_ptr<const Platform::System> system, std::vector<PingTarget> targets, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  if (targets.empty()) co_return std::vector<Contracts::PingResult>{};
  if (!system->IsMacos()) co_return co_await EnginePingAsync(std::move(system), std::move(targets), cancel);
  auto run = [system](PingTarget target) {
    return [system, target = std::move(target)](Util::CancelToken t) {
      return MacPingAsync(system, target, std::move(t));
    };
  };
  // Each call of run yields the same closure type, which lets the vector name it through decltype;
  // the operand is not evaluated, so no target is moved here.
  std::vector<decltype(run(targets.front()))> runs;
  for (auto& t : targets) runs.push_back(run(std::move(t)));
  // AllSettle: every tool runs to its end; the first failure is rethrown then.
  co_return co_await Util::AllSettled(std::move(runs), cancel);
}

// Received is the number of reply times, so 8 times with 10 sent means two losses. When no
// statistics can be formed, the round-trip and jitter fields keep their defaults instead of a
// misleading figure.
Contracts::PingResult PingCollector::BuildResult(const PingTarget& target, std::int32_t sent,
                                                 std::span<const double> replies) {
  Contracts::PingResult r;
  r.Target = target.Target;
  r.Label = target.Label;
  r.IpVersion = target.Address.is_v6() ? 6 : 4;
  r.Sent = sent;
  r.Received = static_cast<std::int32_t>(replies.size());
  if (auto stats = Util::RttStats::From(replies)) {
    r.RttMinMs = stats->Min;
    r.RttAvgMs = stats->Avg;
    r.RttMaxMs = stats->Max;
    r.JitterMs = stats->Jitter;
  }
  return r;
}

// Recasts a ping record as a latency record with method "icmp". The figures are carried over
// unchanged, but the label is not.
Contracts::LatencyResult PingCollector::ToLatency(const Contracts::PingResult& ping) {
  Contracts::LatencyResult l;
  l.Target = ping.Target;
  l.Method = "icmp";
  l.IpVersion = ping.IpVersion;
  l.Sent = ping.Sent;
  l.Received = ping.Received;
  l.RttMinMs = ping.RttMinMs;
  l.RttAvgMs = ping.RttAvgMs;
  l.RttMaxMs = ping.RttMaxMs;
  l.JitterMs = ping.JitterMs;
  return l;
}

}  // namespace Halvorn::Client::Collectors
