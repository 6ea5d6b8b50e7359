/*
 * Drives a check run from start to finish and keeps what its steps learn. RunAsync puts a cancel
 * source and a task group around RunPhasesAsync, which awaits the phases in a fixed order. Later
 * phases rely on what earlier ones stored, such as the sessions, their tokens and the interface
 * scan. Step lines and the size-probe results sit in a separately owned shared block, and the
 * accessors copy them out on the loop. The other results go into public members and the report, to
 * be read once the run is over.
 */
#include "app/runner.h"

#include <algorithm>

#include "api/http_error.h"
#include "collectors/bufferbloat_collector.h"
#include "collectors/target_list.h"
#include "platform/clock.h"
#include "platform/system.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
using Collectors::InterfaceScan;
using Collectors::PingTarget;
namespace C = Contracts;

namespace {

// Without a system object, or with one that has no clock, step limits run on the steady clock.
std::shared_ptr<Util::Clock> ClockOf(const RunnerServices& services) {
  auto system = services.System();
  if (system && system->Time) return system->Time;
  return Util::SteadyClock();
}

std::string TokenOf(const std::optional<Api::StartInfo>& s) { return s ? s->TokenText() : std::string(); }

}  // namespace

namespace RunnerDetail {

std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return std::string("could not run: ") + e.what();
  } catch (...) {
    return "could not run: unknown error";
  }
}

// True for a cancellation as well as a timeout, so this answer alone cannot tell them apart. Step
// also checks the run's token: if that is cancelled it rethrows, otherwise it records the step as
// not finished within its limit.
bool IsOverrun(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const Util::TimeoutError&) {
    return true;
  } catch (...) {
    return Util::IsCancellation(failure);
  }
}

}  // namespace RunnerDetail

Verdicts::SessionFacts Runner::Sessions::Facts() const {
  Verdicts::SessionFacts f;
  f.ServerReached = Reached;
  f.V4Reached = V4Reached;
  f.V6Reached = V6Reached;
  f.HasMainSession = Main.has_value();
  f.HasV4Session = V4.has_value();
  f.HasV6Session = V6.has_value();
  f.StartError = Error;
  return f;
}

// `services` must not be null, because ClockOf dereferences it. The clock is taken from the
// member, as the parameter has been moved from by then; this works only while services_ is
// declared before clock_.
Runner::Runner(CliOptions options, ConsoleUi::Ui& ui, std::shared_ptr<RunnerServices> services, std::string userAgent)
    : options_(std::move(options)),
      ui_(ui),
      services_(std::move(services)),
      clock_(ClockOf(*services_)),
      userAgent_(std::move(userAgent)),
      shared_(std::make_shared<Shared>()) {
  shared_->Ui = &ui_;
}

Runner::~Runner() = default;

void Runner::Record(StepLine line) {
  shared_->Steps.push_back(line);
  shared_->Ui->WriteStep(line);
}

// Hands out a copy made on the loop, so a caller on another thread never reads the vector while
// Record is growing it.
std::vector<StepLine> Runner::Steps() const {
  return Util::OnLoop([shared = shared_] { return shared->Steps; });
}

std::map<int, bool> Runner::FamilyOk() const {
  return Util::OnLoop([shared = shared_] { return shared->FamilyOk; });
}

std::map<int, C::JsonValue> Runner::MtuResults() const {
  return Util::OnLoop([shared = shared_] { return shared->MtuResults; });
}

Verdicts::SessionFacts Runner::Facts() const {
  return Sessions{MainSession, V4Session, V6Session, ServerReached, V4Reached, V6Reached, StartError}.Facts();
}

std::vector<PingTarget> Runner::PingTargets(const InterfaceScan& scan, const std::optional<Address>& v4Server,
                                            const std::optional<Address>& v6Server, bool wantsIpv6) {
  return Collectors::TargetList(scan, v4Server, v6Server, wantsIpv6, Collectors::TargetUse::Run);
}

std::string Runner::SiteUserAgent(std::string_view userAgent) {
  // Keeps only the part before the first space: "Tool/1.0 (Linux)" gives "Mozilla/5.0 (compatible;
  // Tool/1.0)". With no space, find returns npos and the whole text is used.
  return "Mozilla/5.0 (compatible; " + std::string(userAgent.substr(0, userAgent.find(' '))) + ")";
}

std::pair<bool, bool> Runner::NarrowFamilies(bool v4Counts, bool v6Counts, const std::map<int, bool>& familyOk) {
  auto passed = [&](int family) {
    auto it = familyOk.find(family);
    // A family without a probe result passes; only a recorded false rules it out.
    return it == familyOk.end() || it->second;
  };
  const bool v4 = v4Counts && passed(4);
  const bool v6 = v6Counts && passed(6);
  // Never leaves the client without a family. If only IPv4 counts and its probe failed, both come
  // out false and the answer is (true, true), which opens IPv6 too although it did not count.
  if (!v4 && !v6) return {true, true};
  return {v4, v6};
}

asio::awaitable<std::optional<Runner::Address>> Runner::ResolveOne(std::shared_ptr<RunnerServices> services,
                                                                   std::shared_ptr<Util::Clock> clock, std::string host,
                                                                   int family, Util::CancelToken run) {
  try {
    Collectors::FamilyLookup lookup = [services, clock](std::string bare, int f, Util::CancelToken t) {
      auto resolve = [services, bare = std::move(bare), f](Util::CancelToken limited) {
        return services->Resolve(bare, f, limited);
      };
      return Util::RunAbandonableWithin(clock, 5s, std::move(t), std::move(resolve));
    };
    // The co_await has to stay inside the try: returning the awaitable itself would let its
    // failures escape the catch below.
    co_return co_await Collectors::LiteralOrLookupAsync(std::move(host), family, std::move(lookup), std::move(run));
  } catch (...) {
    // A failed lookup, its limit or a cancellation gives nothing; the next awaited step sees a
    // cancellation of the run.
  }
  co_return std::nullopt;
}

asio::awaitable<std::optional<Runner::Address>> Runner::ResolveOneAsync(std::string host, int family,
                                                                        Util::CancelToken run) {
  co_return co_await ResolveOne(services_, clock_, std::move(host), family, std::move(run));
}

void Runner::StoreSessions(const Sessions& s) {
  MainSession = s.Main;
  V4Session = s.V4;
  V6Session = s.V6;
  ServerReached = s.Reached;
  V4Reached = s.V4Reached;
  V6Reached = s.V6Reached;
  StartError = s.Error;
}

// Call after StoreSessions, whose members it reads. A family counts as reachable when its server
// was reached, even if no session came of it.
void Runner::StoreSessionFacts() {
  auto& client = *Report.Client;
  client.Ipv4Reachable = V4Session.has_value() || V4Reached;
  client.Ipv6Reachable = V6Session.has_value() || V6Reached;
  client.PreferredIpVersion = MainSession ? std::optional<std::int32_t>(MainSession->IpVersion) : std::nullopt;
  std::vector<std::string> tokens;
  for (const auto* s : {&MainSession, &V4Session, &V6Session}) {
    std::string t = TokenOf(*s);
    // Sessions may share a token, so each distinct one is listed once, in the order main, IPv4,
    // IPv6; empty ones are dropped.
    if (!t.empty() && std::find(tokens.begin(), tokens.end(), t) == tokens.end()) tokens.push_back(t);
  }
  client.Tokens = RunnerDetail::ToList(tokens);
  client.DnsToken.reset();
  // The first session that exists supplies the DNS token. With no main session, IPv4 token "a" and
  // IPv6 token "b", the list is a, b and the DNS token is "a". With no session it stays unset, and
  // ClosingRequestsAsync then sends nothing.
  for (const auto* s : {&MainSession, &V4Session, &V6Session})
    if (*s) {
      client.DnsToken = TokenOf(*s);
      break;
    }
}

void Runner::StoreMtuOutcome(const MtuOutcome& outcome) {
  shared_->FamilyOk = outcome.FamilyOk;
  shared_->MtuResults = outcome.MtuResults;
}

asio::awaitable<void> Runner::RunAsync(Util::CancelToken run) {
  // Everything started in this run hangs off one inner source, so that on the way out (Ctrl+C
  // or a failure) every step still running is told to stop and is settled before we return.
  Util::CancelSource inner(run);
  // Must exist before the first phase, since Start hands every task to this group.
  tasks_ = std::make_unique<Util::TaskGroup>(inner.Token(), Util::JoinRule::AllSettle);
  std::exception_ptr failure;
  try {
    co_await RunPhasesAsync(inner.Token());
  } catch (...) {
    // Kept for later because C++ does not allow co_await inside a catch handler, and the tasks
    // must be settled before the failure is passed on.
    failure = std::current_exception();
  }
  // Cancel before settling, or Settle would wait for the remaining steps to end by themselves.
  if (failure) inner.Cancel();
  co_await tasks_->Settle();
  if (failure) {
    // Once the caller has cancelled, whatever a phase threw is reported as a cancellation.
    if (run.IsCancellationRequested()) throw Util::OperationCancelled();
    std::rethrow_exception(failure);
  }
}

asio::awaitable<void> Runner::RunPhasesAsync(Util::CancelToken run) {
  Report.Context->FailingSites = RunnerDetail::ToList(options_.Sites);
  RunState state;
  co_await LocalPhaseAsync(state, run);
  co_await ResolveServersAsync(state, run);
  Util::Pending<void> trust = StartTrustStore(run);
  NetworkSteps network = StartNetworkPhase(state, run);
  // Awaits just the ping of the steps started above; the other handles stay in `network` for
  // CollectPathPhaseAsync. It may also replace the interfaces in `state`, so the path phase must
  // start after it to see the gateway addresses.
  co_await PingAndGatewayAsync(state, network, run);
  Emit("await trust store");
  co_await trust.Await(run);
  PathSteps path = StartPathPhase(state, run);
  co_await CollectPathPhaseAsync(network, path, run);
  co_await SpeedPhaseAsync(run);
  co_await ClosingRequestsAsync(run);
}

}  // namespace Halvorn::Client
