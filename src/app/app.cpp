#include "app/app.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include "app/app_flow.h"
#include "app/runner.h"
#include "collectors/local_settings.h"
#include "console/sanitize.h"
#include "console/summary.h"
#include "contract/json.h"
#include "monitor/monitor_mode.h"
#include "platform/browser_opener.h"
#include "platform/system.h"
#include "util/text.h"

namespace Halvorn::Client {

namespace fs = std::filesystem;
namespace C = Contracts;

namespace {

Util::CancelSlot& WatchSlot() {
  static Util::CancelSlot slot;
  return slot;
}

// Empties the watch slot on every way out of the watch.
struct WatchGuard {
  ~WatchGuard() { App::WatchCancel::Clear(); }
};

const char* const PrivacyNotice =
    "The report includes your public IP addresses, your local network addresses and the test results. It does not "
    "include this computer's name, your user name, your Wi-Fi network's name or any hardware (MAC) addresses.";

std::optional<fs::path> SaveWith(const C::DiagnosticReport& report, const std::string& nameOrPath, ConsoleUi::Ui& ui,
                                 bool explicitPath, const ReportOutput::Places& places) {
  const std::string text = App::ReportJson(report);
  auto candidates = ReportOutput::Candidates(nameOrPath, explicitPath, places);
  return ReportOutput::SaveText(text, candidates,
                                [&] { ui.WriteLine(ui.Yellow("  Could not save the results to a file.")); });
}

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
  std::string_view t = Util::Trim(*raw);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

}  // namespace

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

std::optional<fs::path> App::SaveReport(const C::DiagnosticReport& report, const std::string& nameOrPath,
                                        ConsoleUi::Ui& ui, bool explicitPath) {
  return SaveWith(report, nameOrPath, ui, explicitPath, ReportOutput::SystemPlaces());
}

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

std::string LocalTimeZoneName() {
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view v(tz);
    if (v.front() == ':') v.remove_prefix(1);
    if (auto pos = v.find("zoneinfo/"); pos != std::string_view::npos) v.remove_prefix(pos + 9);
    if (!v.empty()) return std::string(v);
  }
  std::error_code ec;
  fs::path target = fs::read_symlink("/etc/localtime", ec);
  if (!ec) {
    std::string t = target.string();
    if (auto pos = t.find("zoneinfo/"); pos != std::string::npos) return t.substr(pos + 9);
  }
  if (FILE* f = std::fopen("/etc/timezone", "r")) {
    char buf[128] = {};
    bool got = std::fgets(buf, sizeof buf, f) != nullptr;
    std::fclose(f);
    std::string_view v = got ? Util::Trim(buf) : std::string_view();
    if (!v.empty()) return std::string(v);
  }
  return "UTC";
}

FlowDeps DefaultFlowDeps() {
  FlowDeps d;
  d.MakeServices = [](const CliOptions& options, const std::string& userAgent) {
    auto policy = std::make_shared<Api::FamilyPolicy>(true, true);
    auto api = std::make_shared<Api::CheckApi>(options, userAgent, policy);
    return MakeCollectorServices(std::move(api), std::move(policy), Platform::MakeSystem());
  };
  d.DescribeOs = [](Util::CancelToken t) { return Collectors::DeviceCollector::DescribeOsAsync(t); };
  d.Monitor = [](std::chrono::seconds duration, const CliOptions& o, ConsoleUi::Ui& ui, Util::CancelToken stop,
                 Util::CancelToken run) {
    return Monitoring::MonitorMode::RunAsync(Platform::MakeSystem(), duration, o, ui, stop, run);
  };
  d.WriteStdout = [](std::string_view text) {
    std::cout.write(text.data(), static_cast<std::streamsize>(text.size()));
    std::cout.flush();
  };
  d.Places = [] { return ReportOutput::SystemPlaces(); };
  d.Now = [] { return std::time(nullptr); };
  d.OsName = Collectors::DeviceCollector::OsName();
  d.TimeZone = LocalTimeZoneName();
  return d;
}

// ---------------------------------------------------------------- the flow

asio::awaitable<int> RunFlowAsync(CliOptions options, ConsoleUi::Ui& ui, std::string version, Util::CancelToken run,
                                  FlowDeps deps) {
  // 1. Banner.
  ui.Banner(version);

  // 2. Websites that are not working.
  if (ui.Interactive() && !options.SitesGiven) {
    auto answer = co_await Ask(ui, "Websites that aren't working (comma separated, Enter to skip):", run);
    if (answer && !Util::Trim(*answer).empty()) {
      for (std::string& host : CliOptions::ParseSites(*answer))
        if (std::find(options.Sites.begin(), options.Sites.end(), host) == options.Sites.end())
          options.Sites.push_back(std::move(host));
    }
    ui.WriteLine();
  }

  // 3. The watch.
  std::optional<C::MonitorResult> monitor;
  if (options.Monitor) {
    auto watch = std::make_shared<Util::CancelSource>();
    {
      App::WatchCancel::Set(watch);
      WatchGuard guard;
      monitor = co_await deps.Monitor(*options.Monitor, options, ui, watch->Token(), run);
    }
    const std::size_t outages = C::Present(monitor->Outages).size();
    ui.WriteStep("Monitor", outages > 0 ? StepStatus::Warn : StepStatus::Ok, MonitorLineDetail(*monitor));
    ui.WriteLine();
  }

  // 4. Announcement.
  ui.WriteLine(options.Quick ? "Running the quick checks. This takes about half a minute."
                             : "Running the checks. This takes about a minute.");
  ui.WriteLine();

  // 5-8. Device, user agent, client and runner.
  const std::string os = co_await deps.DescribeOs(run);
  const std::string userAgent = "ZelvraCheck/" + version + " (" + os + ")";
  std::shared_ptr<RunnerServices> services = deps.MakeServices(options, userAgent);
  Runner runner(options, ui, services, userAgent, deps.TimeScale);
  C::DiagnosticReport& report = runner.Report;

  // 9. Who collected the report.
  C::CollectorInfo collector;
  collector.Kind = deps.OsName;
  collector.Version = version;
  collector.Os = os;
  collector.UserAgent = userAgent;
  collector.TimeZone = deps.TimeZone;
  report.Collector = collector;
  report.Client->Monitor = monitor;

  // 10-11. The checks.
  co_await runner.RunAsync(run);
  report.Collector->DeviceTimeUtc = C::Instant::UtcNow();

  // 12. Analysis.
  std::optional<C::DiagnosticReport> analysed;
  std::optional<std::string> analysisError;
  if (runner.ServerReached) {
    ui.WriteLine();
    ui.WriteLine(ui.Dim("  Asking Zelvra's server to analyse the results\u2026"));
    auto result = co_await services->Analyse(report, run);
    analysed = std::move(result.Value);
    analysisError = result.Error;
  }

  // 13. Summary.
  ConsoleUi::Summary::RunFacts facts{runner.ServerReached, runner.Steps(), runner.ServerSites};
  const bool problems = ConsoleUi::Summary::Print(ui, facts, analysed ? &*analysed : nullptr, analysisError);

  // 14. Saving.
  const ReportOutput::Places places = deps.Places();
  const C::DiagnosticReport& best = analysed ? *analysed : report;
  const std::string defaultName = ReportOutput::DefaultReportName(deps.Now());
  std::optional<fs::path> saved;
  if (options.Out) saved = SaveWith(best, *options.Out, ui, true, places);
  if (!analysed && !saved && !options.Json) saved = SaveWith(report, defaultName, ui, false, places);
  if (saved && !options.Json) {
    ui.WriteLine();
    ui.WriteLine("  The full results are saved in " + saved->string());
    if (!analysed) ui.WriteLine("  You can send that file to your provider.");
  }

  // 15. The report on standard output.
  if (options.Json) deps.WriteStdout(App::ReportJson(best) + "\n");

  // 16. Upload?
  bool upload = false;
  if (!options.NoUpload && runner.ServerReached) {
    if (options.Yes) {
      upload = true;
    } else if (ui.Interactive()) {
      ui.WriteLine();
      for (const std::string& line : ConsoleUi::Ui::Wrap(PrivacyNotice, 90)) ui.WriteLine("  " + ui.Dim(line));
      ConsoleUi::Ui* p = &ui;
      auto confirm = [p] { return p->Confirm("Upload this report so your provider can see it?", true); };
      upload = co_await Util::Offload(std::move(confirm), run);
    }
  }

  if (upload) {
    // 17. Contact details (interactive only, so only after a yes).
    if (ui.Interactive()) {
      ui.WriteLine(ui.Dim("  Optional details (press Enter to skip any):"));
      auto& context = *report.Context;
      context.Name = Answer(co_await Ask(ui, "  Your name:", run));
      context.Company = Answer(co_await Ask(ui, "  Company:", run));
      context.ProviderTicket = Answer(co_await Ask(ui, "  Your provider's ticket or case number:", run));
      context.Description = Answer(co_await Ask(ui, "  What's wrong?", run));
    }

    // 18. Upload the local report (with the contact details). The privacy notice promises no
    // hardware addresses, so the uploaded copy leaves out the gateways' MAC addresses.
    C::DiagnosticReport upload = WithoutHardwareAddresses(report);
    auto shared = co_await services->Share(std::move(upload), run);

    // 19. The result.
    if (!shared.Value) {
      ui.WriteLine();
      ui.WriteLine(ui.Red("  The report could not be uploaded") + " (" +
                   ConsoleUi::Sanitize(shared.Error.value_or("no response"), false) + ").");
      if (!saved) saved = SaveWith(best, defaultName, ui, false, places);
      if (saved) ui.WriteLine("  The results are saved in " + saved->string() + "; you can send that file to your provider instead.");
    } else {
      const C::ShareResponse& r = *shared.Value;
      // Any member the server left out prints as empty.
      const std::string reference = ConsoleUi::Sanitize(r.Reference.value_or(""), false);
      const std::string url = ConsoleUi::Sanitize(r.Url.value_or(""), false);
      const std::string deleteKey = ConsoleUi::Sanitize(r.DeleteKey.value_or(""), false);
      if (options.Json) {
        ui.WriteLine("Uploaded: " + reference + " " + url + " (delete key " + deleteKey + ")");
      } else {
        ui.WriteLine();
        ui.WriteLine("  Your reference:");
        ui.Box(reference);
        ui.WriteLine("  Give this reference to your provider, or send them the link:");
        ui.WriteLine("  " + ui.Bold(url));
        ui.WriteLine("  PDF: " + PdfLink(url));
        ui.WriteLine();
        ui.WriteLine(ui.Dim("  The report is kept until " + FormatExpiry(r.ExpiresUtc) + ". To delete it sooner, use the"));
        ui.WriteLine(ui.Dim("  delete key " + deleteKey + " on the report page. It is shown only once."));
        if (Platform::IsOpenableUrl(url)) ui.OpenUrl(url);
      }
    }
  }

  // 20. The closing wait (Ctrl+C has no effect here).
  if (ui.Interactive()) {
    ConsoleUi::Ui* p = &ui;
    auto wait = [p] { p->WaitForEnter(); };
    co_await Util::Offload(std::move(wait));
  }

  // 21. Exit code.
  co_return problems ? 1 : 0;
}

}  // namespace Halvorn::Client
