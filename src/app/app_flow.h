#pragma once
// The application flow with its outside world made explicit, so that tests can run it with
// fake services, a captured standard output and chosen folders. App::RunAsync runs it with the
// real ones (composition_root.h).
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/cli_options.h"
#include "app/report_output.h"
#include "app/runner_services.h"
#include "console/ui.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client {

struct FlowDeps {
  // The platform of the run, chosen once; the device description and the watch run on it.
  std::shared_ptr<const Platform::System> System;
  // The services of one run: the check-server client for the options and user agent, with a
  // family policy that allows both families, and the checks on the run's platform.
  std::function<std::shared_ptr<RunnerServices>(const CliOptions&, const std::string& userAgent)> MakeServices;
  std::function<asio::awaitable<std::string>(std::shared_ptr<const Platform::System>, Util::CancelToken)> DescribeOs;
  std::function<asio::awaitable<Contracts::MonitorResult>(std::shared_ptr<const Platform::System>, std::chrono::seconds,
                                                          const CliOptions&, ConsoleUi::Ui&, Util::CancelToken stop,
                                                          Util::CancelToken run)>
      Monitor;
  // The report JSON of --json; false when it could not be written and flushed.
  std::function<bool(std::string_view)> WriteStdout;
  std::function<ReportOutput::Places()> Places;
  std::string OsName;
  std::string TimeZone;
};

asio::awaitable<int> RunFlowAsync(CliOptions options, ConsoleUi::Ui& ui, std::string version, Util::CancelToken run,
                                  FlowDeps deps);

// Writes the report to the explicit path or the default places (warning once when every place
// failed); the path written, if any.
std::optional<std::filesystem::path> SaveReportTo(const Contracts::DiagnosticReport& report,
                                                  const std::string& nameOrPath, ConsoleUi::Ui& ui, bool explicitPath,
                                                  const ReportOutput::Places& places);

// Pieces of the flow with exact texts.
std::string MonitorLineDetail(const Contracts::MonitorResult& result);
std::string FormatExpiry(const Contracts::Instant& expires);  // "d MMMM yyyy", English
std::string PdfLink(std::string_view url);
// The report as it is uploaded: without the gateways' hardware (MAC) addresses.
Contracts::DiagnosticReport WithoutHardwareAddresses(Contracts::DiagnosticReport report);

}  // namespace Halvorn::Client
