#pragma once
// The step runner: the main loop of a check. Runs every check as a named step under its own
// time limit, records and prints one step line per finished step, and fills the report's
// client observations from the steps' results.
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
#include "util/cancel.h"

namespace Halvorn::Client {

namespace RunnerDetail {

// A task that was started and is awaited later. Awaiting returns at once when the token is
// cancelled; the task itself runs on and its result is dropped.
template <class T>
class Pending {
 public:
  Pending() = default;
  explicit Pending(std::shared_ptr<Util::detail::Outcome<T>> outcome) : outcome_(std::move(outcome)) {}
  bool Valid() const { return outcome_ != nullptr; }
  bool Done() const { return outcome_ && outcome_->done.IsSet(); }
  asio::awaitable<T> Await(Util::CancelToken token) {
    std::shared_ptr<Util::detail::Completion> done(outcome_, &outcome_->done);
    if (!co_await Util::detail::WaitOrCancel(std::move(done), token)) throw Util::OperationCancelled();
    co_return outcome_->Take();
  }
  // Waits until the task has ended, whatever its outcome.
  asio::awaitable<void> Settle() {
    if (!outcome_) co_return;
    std::shared_ptr<Util::detail::Completion> done(outcome_, &outcome_->done);
    Util::CancelToken never;
    co_await Util::detail::WaitOrCancel(std::move(done), never);
  }

 private:
  std::shared_ptr<Util::detail::Outcome<T>> outcome_;
};

// Starts `make()` (returning asio::awaitable<T>) on the worker pool now.
template <class Make>
auto Spawn(Make make) {
  using A = std::invoke_result_t<Make&>;
  using T = typename Util::detail::AwaitableValue<A>::type;
  auto outcome = std::make_shared<Util::detail::Outcome<T>>();
  asio::co_spawn(
      Util::PoolExecutor(),
      [outcome, make = std::move(make)]() mutable -> asio::awaitable<void> {
        try {
          if constexpr (std::is_void_v<T>) {
            co_await make();
            outcome->Store({});
          } else {
            outcome->Store(co_await make());
          }
        } catch (...) {
          outcome->Fail(std::current_exception());
        }
      },
      asio::detached);
  return Pending<T>(outcome);
}

}  // namespace RunnerDetail

class Runner {
 public:
  using Address = asio::ip::address;
  using Trace = std::function<void(std::string_view event)>;

  // What the packet-size (TCP) experiments found; stored only when the step finished in time.
  struct MtuOutcome {
    bool Tried = false;
    std::map<int, bool> FamilyOk;
    std::map<int, Contracts::JsonValue> MtuResults;
  };
  // The speed test's result, or the note that says why there is none.
  struct SpeedOutcome {
    std::optional<Contracts::BufferbloatResult> Result;
    std::optional<std::string> Note;
    StepStatus NoteStatus = StepStatus::Skipped;
  };

  // `timeScale` multiplies every step limit (tests run overruns quickly); the texts keep the
  // nominal limits.
  Runner(CliOptions options, ConsoleUi::Ui& ui, std::shared_ptr<RunnerServices> services, std::string userAgent,
         double timeScale = 1.0);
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
  asio::awaitable<Util::detail::WorkResult<Work>> Step(std::string name, std::chrono::seconds limit, Work work,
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

 private:
  struct Shared;

  std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) const;
  void Record(StepLine line);
  void Emit(std::string_view event) const {
    if (trace_) trace_(event);
  }

  asio::awaitable<void> RunPhasesAsync(Util::CancelToken run);
  void StoreSessionFacts();
  template <class T>
  void Track(const RunnerDetail::Pending<T>& pending) {
    settlers_.push_back([p = pending]() mutable { return p.Settle(); });
  }

  CliOptions options_;
  ConsoleUi::Ui& ui_;
  std::shared_ptr<RunnerServices> services_;
  std::string userAgent_;
  double timeScale_;
  std::shared_ptr<Shared> shared_;
  Trace trace_;
  // Every task started in the run, settled before RunAsync returns.
  std::vector<std::function<asio::awaitable<void>()>> settlers_;
};

struct Runner::Shared {
  ConsoleUi::Ui* Ui = nullptr;
  mutable std::mutex StepsMutex;
  std::vector<StepLine> Steps;
  mutable std::mutex MtuMutex;
  std::map<int, Contracts::JsonValue> MtuResults;
  mutable std::mutex FamilyMutex;
  std::map<int, bool> FamilyOk;
};

namespace RunnerDetail {
// "could not run: " + the failure's message.
std::string FailureText(const std::exception_ptr& failure);
}

template <class Work, class Summarise>
asio::awaitable<Util::detail::WorkResult<Work>> Runner::Step(std::string name, std::chrono::seconds limit, Work work,
                                                             Summarise summarise, Util::CancelToken run) {
  using T = Util::detail::WorkResult<Work>;
  std::optional<T> result;
  std::optional<StepLine> line;
  std::exception_ptr failure;
  try {
    T value = co_await Util::RunAbandonableWithin(Scaled(limit), run, std::move(work));
    // The summariser runs inside the same error handling: its failure is the step's.
    Verdicts::Verdict verdict = summarise(static_cast<const T&>(value));
    line = StepLine{name, verdict.Status, verdict.Detail};
    result = std::move(value);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    bool overrun = false;
    try {
      std::rethrow_exception(failure);
    } catch (const Util::TimeoutError&) {
      overrun = true;
    } catch (...) {
      overrun = Util::IsCancellation(failure);
    }
    if (overrun && run.IsCancellationRequested()) std::rethrow_exception(failure);  // Ctrl+C: no line
    if (overrun)
      line = StepLine{name, StepStatus::Fail,
                      "did not finish within " + std::to_string(limit.count()) + " s"};
    else
      line = StepLine{name, StepStatus::Fail, RunnerDetail::FailureText(failure)};
  }
  Record(std::move(*line));
  if (result) co_return std::move(*result);
  co_return T{};
}

}  // namespace Halvorn::Client
