// The application flow, one function per stage: the questions, the watch, the checks, the
// analysis and summary, saving, the upload and the closing wait.
#include "app/app_flow.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include "api/check_api.h"
#include "app/app.h"
#include "app/watch_cancel.h"
#include "app/runner.h"
#include "console/sanitize.h"
#include "console/summary.h"
#include "monitor/monitor_mode.h"
#include "platform/browser_opener.h"
#include "platform/clock.h"
#include "util/async.h"
#include "util/text.h"

namespace Halvorn::Client {

namespace fs = std::filesystem;
namespace C = Contracts;

namespace {

const char* const PrivacyNotice =
    "The report includes your public IP addresses, your local network addresses and the test results. It does not "
    "include this computer's name, your user name, your Wi-Fi network's name or any hardware (MAC) addresses.";

// Empties the watch slot on every way out of the watch.
struct WatchGuard {
  ~WatchGuard() { WatchCancel::Clear(); }
};

// Questions block on standard input, so they run on the offload pool.
asio::awaitable<std::optional<std::string>> Ask(ConsoleUi::Ui& ui, std::string question, Util::CancelToken run) {
  ConsoleUi::Ui* p = &ui;
  // (Lambdas are named before they are awaited: GCC 12 mishandles closures built inside a
  // co_await expression.)
  auto ask = [p, question] { return p->Prompt(question); };
  co_return co_await Util::Offload(std::move(ask), run);
}

std::optional<std::string> Answer(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string_view t = Util::TrimUnicode(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Interactive and without --sites: the websites that are not working, added by the --sites
// rules.
asio::awaitable<void> AskForSitesAsync(CliOptions& options, ConsoleUi::Ui& ui, Util::CancelToken run) {
  if (!ui.Interactive() || options.SitesGiven) co_return;
  auto answer = co_await Ask(ui, "Websites that aren't working (comma separated, Enter to skip):", run);
  if (answer && !Util::TrimUnicode(*answer).empty()) {
    for (std::string& host : CliOptions::ParseSites(*answer))
      if (std::find(options.Sites.begin(), options.Sites.end(), host) == options.Sites.end())
        options.Sites.push_back(std::move(host));
  }
  ui.WriteLine();
}

// With --monitor: the watch under a cancellation of its own (the first Ctrl+C ends only the
// watch), then its line.
asio::awaitable<std::optional<C::MonitorResult>> WatchAsync(const CliOptions& options, ConsoleUi::Ui& ui,
                                                            const FlowDeps& deps, Util::CancelToken run) {
  if (!options.Monitor) co_return std::nullopt;
  std::optional<C::MonitorResult> monitor;
  auto watch = std::make_shared<Util::CancelSource>();
  {
    WatchCancel::Set(watch);
    WatchGuard guard;
    monitor = co_await deps.Monitor(deps.System, *options.Monitor, options, ui, watch->Token(), run);
  }
  const std::size_t outages = C::Present(monitor->Outages).size();
  ui.WriteStep("Monitor", outages > 0 ? StepStatus::Warn : StepStatus::Ok, MonitorLineDetail(*monitor));
  ui.WriteLine();
  co_return monitor;
}

C::CollectorInfo CollectorOf(const FlowDeps& deps, const std::string& version, const std::string& os,
                             const std::string& userAgent) {
  C::CollectorInfo collector;
  collector.Kind = deps.OsName;
  collector.Version = version;
  collector.Os = os;
  collector.UserAgent = userAgent;
  collector.TimeZone = deps.TimeZone;
  return collector;
}

C::Instant UtcNow(const FlowDeps& deps) {
  if (deps.System && deps.System->Time) return deps.System->Time->UtcNow();
  return C::Instant::UtcNow();
}

struct Analysis {
  std::optional<C::DiagnosticReport> Report;
  std::optional<std::string> Error;
};

// Only when the check server was reached for the sessions.
asio::awaitable<Analysis> AnalyseAsync(const Runner& runner, std::shared_ptr<RunnerServices> services,
                                       ConsoleUi::Ui& ui, Util::CancelToken run) {
  Analysis out;
  if (!runner.ServerReached) co_return out;
  ui.WriteLine();
  ui.WriteLine(ui.Dim("  Asking Zelvra's server to analyse the results\u2026"));
  auto result = co_await services->Analyse(runner.Report, run);
  out.Report = std::move(result.Value);
  out.Error = result.Error;
  co_return out;
}

// Where the report goes after the summary: the --out file; the default file only when there is
// no analysis, nothing was saved and --json is not set.
struct Saving {
  ReportOutput::Places Places;
  std::string DefaultName;
  std::optional<fs::path> Saved;
};

Saving SaveAsPlanned(const CliOptions& options, ConsoleUi::Ui& ui, const FlowDeps& deps,
                     const C::DiagnosticReport& local, const Analysis& analysis) {
  const std::time_t now = std::chrono::system_clock::to_time_t(UtcNow(deps).ToTimePoint());
  Saving s{deps.Places(), ReportOutput::DefaultReportName(now), std::nullopt};
  const C::DiagnosticReport& best = analysis.Report ? *analysis.Report : local;
  if (options.Out) s.Saved = SaveReportTo(best, *options.Out, ui, true, s.Places);
  if (!analysis.Report && !s.Saved && !options.Json) s.Saved = SaveReportTo(local, s.DefaultName, ui, false, s.Places);
  if (s.Saved && !options.Json) {
    ui.WriteLine();
    ui.WriteLine("  The full results are saved in " + s.Saved->string());
    if (!analysis.Report) ui.WriteLine("  You can send that file to your provider.");
  }
  return s;
}

// With --yes at once; interactive after the privacy notice and a yes; otherwise never.
asio::awaitable<bool> DecideUploadAsync(const CliOptions& options, ConsoleUi::Ui& ui, bool serverReached,
                                        Util::CancelToken run) {
  if (options.NoUpload || !serverReached) co_return false;
  if (options.Yes) co_return true;
  if (!ui.Interactive()) co_return false;
  ui.WriteLine();
  for (const std::string& line : ConsoleUi::Ui::Wrap(PrivacyNotice, 90)) ui.WriteLine("  " + ui.Dim(line));
  ConsoleUi::Ui* p = &ui;
  auto confirm = [p] { return p->Confirm("Upload this report so your provider can see it?", true); };
  co_return co_await Util::Offload(std::move(confirm), run);
}

// Interactive only, so only after a yes.
asio::awaitable<void> AskContactDetailsAsync(C::ReportContext& context, ConsoleUi::Ui& ui, Util::CancelToken run) {
  if (!ui.Interactive()) co_return;
  ui.WriteLine(ui.Dim("  Optional details (press Enter to skip any):"));
  context.Name = Answer(co_await Ask(ui, "  Your name:", run));
  context.Company = Answer(co_await Ask(ui, "  Company:", run));
  context.ProviderTicket = Answer(co_await Ask(ui, "  Your provider's ticket or case number:", run));
  context.Description = Answer(co_await Ask(ui, "  What's wrong?", run));
}

// The link opens in the browser through the platform's opener, which the run's bundle holds.
void ShowUploaded(const C::ShareResponse& r, const CliOptions& options, ConsoleUi::Ui& ui,
                  Platform::BrowserOpener* browser) {
  // Any member the server left out prints as empty. One too long to show is left out with a
  // note, never cut: a reference or link that is shown is the right one.
  const std::optional<std::string> reference = ConsoleUi::SanitizeBounded(r.Reference.value_or(""));
  const std::optional<std::string> url = ConsoleUi::SanitizeBounded(r.Url.value_or(""));
  const std::string deleteKey = ConsoleUi::SanitizeOrNote(r.DeleteKey.value_or(""));
  const std::string referenceText = reference ? *reference : ConsoleUi::LeftOutNote(r.Reference.value_or(""));
  const std::string urlText = url ? *url : ConsoleUi::LeftOutNote(r.Url.value_or(""));
  if (options.Json) {
    ui.WriteLine("Uploaded: " + referenceText + " " + urlText + " (delete key " + deleteKey + ")");
    return;
  }
  ui.WriteLine();
  ui.WriteLine("  Your reference:");
  if (reference) {
    ui.Box(*reference);
  } else {
    ui.WriteLine();
    ui.WriteLine("  " + referenceText);
    ui.WriteLine();
  }
  ui.WriteLine("  Give this reference to your provider, or send them the link:");
  ui.WriteLine("  " + ui.Bold(urlText));
  ui.WriteLine("  PDF: " + (url ? PdfLink(*url) : urlText));
  ui.WriteLine();
  ui.WriteLine(ui.Dim("  The report is kept until " + FormatExpiry(r.ExpiresUtc) + ". To delete it sooner, use the"));
  ui.WriteLine(ui.Dim("  delete key " + deleteKey + " on the report page. It is shown only once."));
  if (browser && url && Platform::IsOpenableUrl(*url)) browser->Open(*url);
}

// Uploads the local report (with the contact details). The privacy notice promises no
// hardware addresses, so the uploaded copy leaves out the gateways' MAC addresses. A failed
// upload saves the default file when nothing was saved before.
asio::awaitable<void> UploadAsync(const C::DiagnosticReport& local, const C::DiagnosticReport& best,
                                  std::shared_ptr<RunnerServices> services, const CliOptions& options,
                                  ConsoleUi::Ui& ui, Saving& saving, std::shared_ptr<Platform::BrowserOpener> browser,
                                  Util::CancelToken run) {
  C::DiagnosticReport upload = WithoutHardwareAddresses(local);
  auto shared = co_await services->Share(std::move(upload), run);
  if (shared.Value) {
    ShowUploaded(*shared.Value, options, ui, browser.get());
    co_return;
  }
  ui.WriteLine();
  ui.WriteLine(ui.Red("  The report could not be uploaded") + " (" +
               ConsoleUi::Sanitize(shared.Error.value_or("no response"), false) + ").");
  if (!saving.Saved) saving.Saved = SaveReportTo(best, saving.DefaultName, ui, false, saving.Places);
  if (saving.Saved)
    ui.WriteLine("  The results are saved in " + saving.Saved->string() +
                 "; you can send that file to your provider instead.");
}

// Interactive: "Press Enter to close." (Ctrl+C has no effect here).
asio::awaitable<void> ClosingWaitAsync(ConsoleUi::Ui& ui) {
  if (!ui.Interactive()) co_return;
  ConsoleUi::Ui* p = &ui;
  auto wait = [p] { p->WaitForEnter(); };
  co_await Util::Offload(std::move(wait));
}

}  // namespace

asio::awaitable<int> RunFlowAsync(CliOptions options, ConsoleUi::Ui& ui, std::string version, Util::CancelToken run,
                                  FlowDeps deps) {
  ui.Banner(version);
  co_await AskForSitesAsync(options, ui, run);
  const std::optional<C::MonitorResult> monitor = co_await WatchAsync(options, ui, deps, run);
  ui.WriteLine(options.Quick ? "Running the quick checks. This takes about half a minute."
                             : "Running the checks. This takes about a minute.");
  ui.WriteLine();

  // The device, the user agent, the client and the runner.
  const std::string os = co_await deps.DescribeOs(deps.System, run);
  const std::string userAgent = Api::MakeUserAgent(version, os);
  std::shared_ptr<RunnerServices> services = deps.MakeServices(options, userAgent);
  Runner runner(options, ui, services, userAgent);
  C::DiagnosticReport& report = runner.Report;
  report.Collector = CollectorOf(deps, version, os, userAgent);
  report.Client->Monitor = monitor;

  co_await runner.RunAsync(run);
  report.Collector->DeviceTimeUtc = UtcNow(deps);

  const Analysis analysis = co_await AnalyseAsync(runner, services, ui, run);
  ConsoleUi::Summary::RunFacts facts{runner.ServerReached, runner.Steps(), runner.ServerSites, options.Sites.size()};
  const bool problems =
      ConsoleUi::Summary::Print(ui, facts, analysis.Report ? &*analysis.Report : nullptr, analysis.Error);

  Saving saving = SaveAsPlanned(options, ui, deps, report, analysis);
  const C::DiagnosticReport& best = analysis.Report ? *analysis.Report : report;
  // When standard output cannot take the report (a full disk, a closed pipe), it is not lost:
  // the save warning and the default file, as for --out.
  if (options.Json && !deps.WriteStdout(App::ReportJson(best) + "\n")) {
    ui.WriteLine(ui.Yellow("  Could not save the results to a file."));
    if (!saving.Saved) saving.Saved = SaveReportTo(best, saving.DefaultName, ui, false, saving.Places);
    if (saving.Saved) ui.WriteLine("  The full results are saved in " + saving.Saved->string());
  }

  if (co_await DecideUploadAsync(options, ui, runner.ServerReached, run)) {
    co_await AskContactDetailsAsync(*report.Context, ui, run);
    std::shared_ptr<Platform::BrowserOpener> browser = deps.System ? deps.System->Browser : nullptr;
    co_await UploadAsync(report, best, services, options, ui, saving, std::move(browser), run);
  }

  co_await ClosingWaitAsync(ui);
  co_return problems ? 1 : 0;
}

// ---------------------------------------------------------------- the flow's pieces

std::optional<fs::path> SaveReportTo(const C::DiagnosticReport& report, const std::string& nameOrPath,
                                     ConsoleUi::Ui& ui, bool explicitPath, const ReportOutput::Places& places) {
  const std::string text = App::ReportJson(report);
  auto candidates = ReportOutput::Candidates(nameOrPath, explicitPath, places);
  return ReportOutput::SaveText(text, candidates,
                                [&] { ui.WriteLine(ui.Yellow("  Could not save the results to a file.")); });
}

C::DiagnosticReport WithoutHardwareAddresses(C::DiagnosticReport report) {
  if (report.Client && report.Client->Interfaces)
    for (auto& i : *report.Client->Interfaces)
      if (i && i->GatewayNeighbours)
        for (auto& n : *i->GatewayNeighbours)
          if (n) n->Mac.reset();
  return report;
}

std::string MonitorLineDetail(const C::MonitorResult& result) {
  const auto length = std::chrono::duration<double>(
      std::chrono::duration_cast<std::chrono::duration<double>>(result.EndedUtc - result.StartedUtc));
  std::string detail = Monitoring::MonitorMode::FormatDuration(length);
  if (result.StoppedEarly) detail += " (stopped early)";
  const std::size_t outages = C::Present(result.Outages).size();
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
  return std::to_string(p.Day) + " " + Months[(p.Month - 1) % 12] + " " + year;
}

std::string PdfLink(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url) + "/pdf";
}

}  // namespace Halvorn::Client
