/*
 * Connects the application flow to the real platform and holds the small text and saving helpers
 * the flow calls. App::RunAsync hands its arguments to RunFlowAsync together with DefaultFlowDeps,
 * whose functions create the services, run the watch, write standard output and find the folders.
 * The App::WatchCancel functions all work on one process-wide slot, which the flow fills before
 * the watch and empties after it. Saving goes through SaveReportTo, which turns the report into
 * JSON and tries the candidate places.
 */
#include "app/app.h"

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/app_flow.h"
#include "app/option_servers.h"
#include "collectors/local_settings.h"
#include "contract/json.h"
#include "monitor/monitor_mode.h"
#include "platform/clock.h"
#include "platform/program_folders.h"
#include "platform/system.h"

namespace Halvorn::Client {

namespace fs = std::filesystem;
namespace C = Contracts;

namespace {

// A function-local static is built on first use, and the language makes that safe even when two
// threads arrive together. Every WatchCancel call must go through here to see the same source.
Util::CancelSlot& WatchSlot() {
  static Util::CancelSlot slot;
  return slot;
}

}  // namespace

std::optional<fs::path> SaveReportTo(const C::DiagnosticReport& report, const std::string& nameOrPath,
                                     ConsoleUi::Ui& ui, bool explicitPath, const ReportOutput::Places& places) {
  const std::string text = App::ReportJson(report);
  auto candidates = ReportOutput::Candidates(nameOrPath, explicitPath, places);
  return ReportOutput::SaveText(text, candidates,
                                [&] { ui.WriteLine(ui.Yellow("  Could not save the results to a file.")); });
}

// Works on its own copy, so the caller's report, which may still be saved locally, keeps its
// addresses. Absent lists and null entries are skipped at each level, and a neighbour stays in the
// list with only its Mac emptied.
C::DiagnosticReport WithoutHardwareAddresses(C::DiagnosticReport report) {
  if (report.Client && report.Client->Interfaces)
    for (auto& i : *report.Client->Interfaces)
      if (i && i->GatewayNeighbours)
        for (auto& n : *i->GatewayNeighbours)
          if (n) n->Mac.reset();
  return report;
}

// ---------------------------------------------------------------- App

std::shared_ptr<Util::CancelSource> App::WatchCancel::Get() { return WatchSlot().Get(); }
void App::WatchCancel::Set(std::shared_ptr<Util::CancelSource> source) { WatchSlot().Set(std::move(source)); }
void App::WatchCancel::Clear() { WatchSlot().Clear(); }
bool App::WatchCancel::CancelIfArmed() { return WatchSlot().CancelIfArmed(); }

std::string App::ReportJson(const C::DiagnosticReport& report) { return C::WriteIndented(report); }

std::string App::DefaultReportName() { return ReportOutput::DefaultReportName(std::time(nullptr)); }

// For callers without places of their own; the flow calls SaveReportTo directly with the places
// from its FlowDeps.
std::optional<fs::path> App::SaveReport(const C::DiagnosticReport& report, const std::string& nameOrPath,
                                        ConsoleUi::Ui& ui, bool explicitPath) {
  return SaveReportTo(report, nameOrPath, ui, explicitPath, ReportOutput::SystemPlaces());
}

// `ui` is held by reference while the coroutine is suspended, so the caller must keep it alive
// until the run has finished.
asio::awaitable<int> App::RunAsync(CliOptions options, ConsoleUi::Ui& ui, std::string version, Util::CancelToken run) {
  co_return co_await RunFlowAsync(std::move(options), ui, std::move(version), run, DefaultFlowDeps());
}

// ---------------------------------------------------------------- pieces

std::string MonitorLineDetail(const C::MonitorResult& result) {
  const auto length = std::chrono::duration<double>(
      std::chrono::duration_cast<std::chrono::duration<double>>(result.EndedUtc - result.StartedUtc));
  std::string detail = Monitoring::MonitorMode::FormatDuration(length);
  if (result.StoppedEarly) detail += " (stopped early)";
  const std::size_t outages = C::Present(result.Outages).size();
  // The plural covers zero as well: ", 0 outages", ", 1 outage", ", 2 outages".
  detail += ", " + std::to_string(outages) + " outage" + (outages == 1 ? "" : "s");
  return detail;
}

std::string FormatExpiry(const C::Instant& expires) {
  static const char* const Months[] = {"January", "February", "March",     "April",   "May",      "June",
                                       "July",    "August",   "September", "October", "November", "December"};
  if (expires == C::Instant{}) return "";  // the server sent none
  const C::CalendarParts p = expires.Parts();
  char year[8];
  std::snprintf(year, sizeof year, "%04d", p.Year);
  // Month counts from 1 and the table from 0: day 5, month 3, year 2031 reads Months[2] and gives
  // "5 March 2031".
  return std::to_string(p.Day) + " " + Months[(p.Month - 1) % 12] + " " + year;
}

// Trailing slashes go first, so "r/abc" and "r/abc//" both end as "r/abc/pdf".
std::string PdfLink(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/pdf";
}

FlowDeps DefaultFlowDeps() {
  FlowDeps d;
  auto system = Platform::MakeSystem();
  d.System = system;
  // Captures the shared pointer by value, so the platform lives as long as this function does,
  // even after DefaultFlowDeps has returned.
  d.MakeServices = [system](const CliOptions& options, const std::string& userAgent) {
    auto policy = std::make_shared<Api::FamilyPolicy>(true, true);
    // The client and the collector services must share one policy object. It is copied here and
    // moved only in the next statement; moving it here would leave the services with a null
    // pointer.
    auto api = std::make_shared<Api::CheckApi>(CheckServersOf(options), userAgent, policy);
    return MakeCollectorServices(std::move(api), std::move(policy), system);
  };
  d.DescribeOs = [](std::shared_ptr<const Platform::System> s, Util::CancelToken t) {
    return Collectors::DeviceCollector::DescribeOsAsync(std::move(s), t);
  };
  // Two tokens are passed on: `stop` belongs to the watch alone, while `run` belongs to the whole
  // run.
  d.Monitor = [](std::shared_ptr<const Platform::System> s, std::chrono::seconds duration, const CliOptions& o,
                 ConsoleUi::Ui& ui, Util::CancelToken stop, Util::CancelToken run) {
    return Monitoring::MonitorMode::RunAsync(std::move(s), duration, WatchServersOf(o), ui, stop, run);
  };
  d.WriteStdout = [](std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Output may sit in the buffer, so a full disk or closed pipe can show up only at the flush.
    // The stream state is therefore read after it.
    std::cout.flush();
    return static_cast<bool>(std::cout);
  };
  d.Places = [folders = system->Folders] { return folders->Locate(); };
  // Read when the flow asks for it, so the default file name carries the time of saving and not
  // the time of starting.
  d.Now = [] { return std::time(nullptr); };
  d.OsName = Collectors::DeviceCollector::OsName(system);
  d.TimeZone = system->Time->TimeZoneName();
  return d;
}

}  // namespace Halvorn::Client
