// The end of a run: the speed test alone, then the closing requests.
#include "app/runner.h"

#include "api/http_error.h"
#include "collectors/bufferbloat_collector.h"

namespace Halvorn::Client {

using namespace std::chrono_literals;
namespace C = Contracts;

// When skipped, it records no step line and leaves the speed note and the report's bufferbloat
// entry untouched. Otherwise the step is awaited directly, outside the task group, so nothing
// after it starts until it is done.
asio::awaitable<void> Runner::SpeedPhaseAsync(Util::CancelToken run) {
  if (options_.Quick || options_.NoSpeed || !ServerReached) co_return;
  auto services = services_;
  auto speedTest = [services, server4 = options_.Server4,
                    server6 = options_.Server6](Util::CancelToken t) -> asio::awaitable<SpeedOutcome> {
    SpeedOutcome out;
    // Chosen when the work runs, so it follows the family policy as narrowed by then. The test
    // opens its own session on that server instead of reusing an earlier one.
    const Util::Url target = services->AllowsIpv4() ? server4 : server6;
    auto session = co_await services->Start(target, t);
    // The note's status stays Skipped here: without a session or an error text it reads "not
    // available (no session)".
    if (!session.Value || session.Value->TokenText().empty()) {
      out.Note = "not available (" + session.Error.value_or("no session") + ")";
      co_return out;
    }
    // Failures caught here become a note that SpeedVerdict turns into the step line; any other
    // exception reaches Step and is recorded as a failed step.
    try {
      out.Result = co_await services->Bufferbloat(target, *session.Value, t);
    } catch (const Api::LoadRefusedException& e) {
      // A busy answer keeps the status Skipped, while another refusal, such as 403, becomes a
      // warning that shows the code.
      if (e.Status == 429 || e.Status == 503) {
        out.Note = "the test server is busy; try again in a minute";
      } else {
        out.Note = "refused by the test server (HTTP " + std::to_string(e.Status) + ")";
        out.NoteStatus = StepStatus::Warn;
      }
    } catch (const Collectors::LoadTestFailed& e) {
      out.Note = std::string("no grade: ") + e.what();
      out.NoteStatus = StepStatus::Warn;
    } catch (const Api::HttpRequestError&) {
      out.Note = "no grade: the connection to the test server failed (" +
                 Api::CheckApi::ErrorCode(std::current_exception()) + ")";
      out.NoteStatus = StepStatus::Warn;
    }
    co_return out;
  };
  Emit("start Speed & bufferbloat");
  auto speedStep = Step(
      "Speed & bufferbloat", 45s, std::move(speedTest),
      [](const SpeedOutcome& o) { return Verdicts::SpeedVerdict(o.Result, o.Note, o.NoteStatus); }, run);
  // If the step failed or overran, this is an empty outcome: no note, status Skipped and no result
  // in the report.
  SpeedOutcome speed = co_await std::move(speedStep);
  SpeedNote = speed.Note;
  SpeedNoteStatus = speed.NoteStatus;
  Report.Client->Bufferbloat = speed.Result;
}

asio::awaitable<void> Runner::ClosingRequestsAsync(Util::CancelToken run) {
  const auto& dnsToken = Report.Client->DnsToken;
  if (!dnsToken) co_return;
  auto services = services_;
  // Copied, as the requests may outlive this coroutine once abandoned.
  const std::string token = *dnsToken;
  // Abandonable like a step's work: on Ctrl+C the run ends even while a request ignores it.
  auto dnsRequest = [services, token](Util::CancelToken t) { return services->DnsObservations(token, t); };
  // Both requests start before either is awaited, so they overlap. If the first await throws,
  // RunAsync cancels and settles the other.
  auto dnsObservations = Start("dns observations", [run, dnsRequest] { return Util::RunAbandonable(run, dnsRequest); });
  Util::Pending<Api::ApiResult<C::SiteCheckResponse>> serverSites;
  if (!options_.Sites.empty()) {
    auto sitesRequest = [services, token, hosts = options_.Sites](Util::CancelToken t) {
      return services->ServerSites(token, hosts, t);
    };
    serverSites = Start("server sites", [run, sitesRequest] { return Util::RunAbandonable(run, sitesRequest); });
  }
  DnsObservations = (co_await Await("dns observations", dnsObservations, run)).Value;
  // The handle is valid only if sites were given and the request was started.
  if (serverSites.Valid()) {
    auto sites = co_await Await("server sites", serverSites, run);
    if (sites.Value)
      for (const C::SiteCheck& site : C::Present(sites.Value->Sites)) ServerSites.push_back(site);
  }
}

}  // namespace Halvorn::Client
