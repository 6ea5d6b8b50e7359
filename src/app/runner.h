#pragma once
// The step runner: the main loop of a check. Runs every check as a named step under its own
// time limit, records and prints one step line per finished step, and fills the report's
// client observations from the steps' results.
//
// The run goes phase by phase, one function each (runner_*_phase.cpp); the order of starts and
// awaits is exact and other parts rely on it (the trust store is loaded before the website
// checks start; the address-family policy is narrowed before the speed test picks its server).
// Step limits run on the platform's clock (System.Time), so tests run them on a virtual one.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_options.h"
#include "app/runner_services.h"
#include "console/step_line.h"
#include "app/step_verdicts.h"
#include "console/ui.h"
#include "contract/report.h"
#include "util/async.h"
#include "util/task_group.h"
#include "util/cancel.h"

namespace Halvorn::Client {

class Runner {
 public:
  using Address = asio::ip::address;
  using Trace = std::function<void(std::string_view event)>;

  // What the packet-size (TCP) experiments found; stored only when the step finished in time.
  using MtuOutcome = Collectors::SizeProbeOutcome;
  // The speed test's result, or the note that says why there is none.
  struct SpeedOutcome {
    std::optional<Contracts::BufferbloatResult> Result;
    std::optional<std::string> Note;
    StepStatus NoteStatus = StepStatus::Skipped;
  };
  // What the three session requests learnt.
  struct Sessions {
    std::optional<Api::StartInfo> Main, V4, V6;
    bool Reached = false, V4Reached = false, V6Reached = false;
    std::optional<std::string> Error;
    Verdicts::SessionFacts Facts() const;
  };

  Runner(CliOptions options, ConsoleUi::Ui& ui, std::shared_ptr<RunnerServices> services, std::string userAgent);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs all phases. A cancellation of `run` ends it with Util::OperationCancelled.
  asio::awaitable<void> RunAsync(Util::CancelToken run);

  // Tests: every start and await of the run, in order ("start DNS", "await DNS", ...).
  void SetTrace(Trace trace) { trace_ = std::move(trace); }

  // Read after the run.
  Contracts::DiagnosticReport Report;
  std::vector<StepLine> Steps() const;
  bool ServerReached = false;
  bool V4Reached = false;
  bool V6Reached = false;
  std::optional<Api::StartInfo> MainSession, V4Session, V6Session;
  std::optional<std::string> StartError;
  std::optional<std::string> SpeedNote;
  StepStatus SpeedNoteStatus = StepStatus::Skipped;
  std::optional<Contracts::DnsProbeResult> DnsObservations;
  std::vector<Contracts::SiteCheck> ServerSites;
  std::map<int, bool> FamilyOk() const;
  std::map<int, Contracts::JsonValue> MtuResults() const;
  Verdicts::SessionFacts Facts() const;

  // One named step: runs `work(token)` detached under the limit, summarises its result and
  // records the line. Returns the result, or the type's empty value when the step failed.
  // A cancellation of `run` records nothing and passes on.
  template <class Work, class Summarise>
  asio::awaitable<Util::WorkResult<Work>> Step(std::string name, std::chrono::seconds limit, Work work,
                                                       Summarise summarise, Util::CancelToken run);

  // The building blocks of the run.
  static std::vector<Collectors::PingTarget> PingTargets(const Collectors::InterfaceScan& scan,
                                                         const std::optional<Address>& v4Server,
                                                         const std::optional<Address>& v6Server, bool wantsIpv6);
  static std::string SiteUserAgent(std::string_view userAgent);
  std::string SiteUserAgent() const { return SiteUserAgent(userAgent_); }
  // The families the client may use after the size probes: (IPv4, IPv6).
  static std::pair<bool, bool> NarrowFamilies(bool v4Counts, bool v6Counts, const std::map<int, bool>& familyOk);
  asio::awaitable<std::optional<Address>> ResolveOneAsync(std::string host, int family, Util::CancelToken run);
  // The same lookup for work that may be abandoned: it owns everything it uses. A literal is
  // taken when its family matches; a name is looked up under a 5 s limit; every failure and
  // every cancellation gives nothing.
  static asio::awaitable<std::optional<Address>> ResolveOne(std::shared_ptr<RunnerServices> services,
                                                            std::shared_ptr<Util::Clock> clock, std::string host,
                                                            int family, Util::CancelToken run);

 private:
  struct Shared;
  // The working values of one run, shared by the phases.
  struct RunState {
    Collectors::InterfaceScan Scan;
    bool WantsIpv6 = false;
    std::optional<Address> V4Address, V6Address;
  };
  // The steps started with "Ping" and awaited later.
  struct NetworkSteps {
    Util::Pending<std::optional<Contracts::UpnpRouterInfo>> Upnp;
    Util::Pending<std::vector<Contracts::SipProbeSent>> Sip;  // not valid without a SIP target
    Util::Pending<Collectors::DnsOutcome> Dns;
    Util::Pending<std::vector<Contracts::PingResult>> Ping;
  };
  // The traceroutes and the ICMP sweeps of the background task.
  struct PathResults {
    std::vector<Contracts::TracerouteResult> Traces;
    std::vector<Contracts::MtuSweepResult> Sweeps;
  };
  struct PathSteps {
    Util::Pending<MtuOutcome> Tcp;
    Util::Pending<std::vector<Contracts::SiteCheck>> Websites;
    Util::Pending<PathResults> Background;
  };

  void Record(StepLine line);
  void Emit(std::string_view event) const {
    if (trace_) trace_(event);
  }
  // Starts `make()` now; every task started in the run is settled before RunAsync returns.
  template <class Make>
  auto Start(std::string_view name, Make make);
  template <class Work, class Summarise>
  auto StartStep(std::string name, std::chrono::seconds limit, Work work, Summarise summarise, Util::CancelToken run);
  template <class T>
  asio::awaitable<T> Await(std::string_view name, Util::Pending<T>& pending, Util::CancelToken run);

  asio::awaitable<void> RunPhasesAsync(Util::CancelToken run);
  // The phases, in their order.
  asio::awaitable<void> LocalPhaseAsync(RunState& state, Util::CancelToken run);
  asio::awaitable<void> ResolveServersAsync(RunState& state, Util::CancelToken run);
  Util::Pending<void> StartTrustStore(Util::CancelToken run);
  NetworkSteps StartNetworkPhase(const RunState& state, Util::CancelToken run);
  asio::awaitable<void> PingAndGatewayAsync(RunState& state, NetworkSteps& steps, Util::CancelToken run);
  PathSteps StartPathPhase(const RunState& state, Util::CancelToken run);
  asio::awaitable<void> CollectPathPhaseAsync(NetworkSteps& network, PathSteps& path, Util::CancelToken run);
  asio::awaitable<void> SpeedPhaseAsync(Util::CancelToken run);
  asio::awaitable<void> ClosingRequestsAsync(Util::CancelToken run);

  void StoreSessions(const Sessions& sessions);
  void StoreSessionFacts();
  void StoreMtuOutcome(const MtuOutcome& outcome);

  CliOptions options_;
  ConsoleUi::Ui& ui_;
  std::shared_ptr<RunnerServices> services_;
  std::shared_ptr<Util::Clock> clock_;
  std::string userAgent_;
  std::shared_ptr<Shared> shared_;
  Trace trace_;
  // Every task started in the run, settled before RunAsync returns.
  std::unique_ptr<Util::TaskGroup> tasks_;
};

// Written by the run's coroutines on the loop; read there, or through the loop by a thread of
// its own (a test watching a run).
struct Runner::Shared {
  ConsoleUi::Ui* Ui = nullptr;
  std::vector<StepLine> Steps;
  std::map<int, Contracts::JsonValue> MtuResults;
  std::map<int, bool> FamilyOk;
};

namespace RunnerDetail {
// A report list holding `values`.
template <class T>
Contracts::List<T> ToList(std::vector<T> values) {
  Contracts::List<T> out{std::in_place};
  out->reserve(values.size());
  for (auto& v : values) out->push_back(std::move(v));
  return out;
}
// "could not run: " + the failure's message.
std::string FailureText(const std::exception_ptr& failure);
// Whether a step's failure is an overrun or a cancellation (rather than an error of its own).
bool IsOverrun(const std::exception_ptr& failure);
}  // namespace RunnerDetail

template <class Work, class Summarise>
asio::awaitable<Util::WorkResult<Work>> Runner::Step(std::string name, std::chrono::seconds limit, Work work,
                                                             Summarise summarise, Util::CancelToken run) {
  using T = Util::WorkResult<Work>;
  std::optional<T> result;
  std::optional<StepLine> line;
  std::exception_ptr failure;
  try {
    T value = co_await Util::RunAbandonableWithin(clock_, limit, run, std::move(work));
    // The summariser runs inside the same error handling: its failure is the step's.
    Verdicts::Verdict verdict = summarise(static_cast<const T&>(value));
    line = StepLine{name, verdict.Status, verdict.Detail};
    result = std::move(value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    const bool overrun = RunnerDetail::IsOverrun(failure);
    if (overrun && run.IsCancellationRequested()) std::rethrow_exception(failure);  // Ctrl+C: no line
    if (overrun)
      line = StepLine{name, StepStatus::Fail, "did not finish within " + std::to_string(limit.count()) + " s"};
    else
      line = StepLine{name, StepStatus::Fail, RunnerDetail::FailureText(failure)};
  }
  Record(std::move(*line));
  if (result) co_return std::move(*result);
  co_return T{};
}

template <class Make>
auto Runner::Start(std::string_view name, Make make) {
  Emit("start " + std::string(name));
  // The task's own token is the one `make` captured; the group only owns and settles it.
  return tasks_->Start([make = std::move(make)](Util::CancelToken) mutable { return make(); });
}

template <class Work, class Summarise>
auto Runner::StartStep(std::string name, std::chrono::seconds limit, Work work, Summarise summarise,
                       Util::CancelToken run) {
  auto make = [this, name, limit, work = std::move(work), summarise = std::move(summarise), run]() mutable {
    return Step(name, limit, std::move(work), std::move(summarise), run);
  };
  return Start(name, std::move(make));
}

template <class T>
asio::awaitable<T> Runner::Await(std::string_view name, Util::Pending<T>& pending, Util::CancelToken run) {
  Emit("await " + std::string(name));
  co_return co_await pending.Await(std::move(run));
}

}  // namespace Halvorn::Client
