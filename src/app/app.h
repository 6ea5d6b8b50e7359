#pragma once
// The whole life of one run after the options have been read: banner, questions, the
// optional watch, the checks, analysis, summary, saving, upload and the exit code.
#include "app/watch_cancel.h"
#include "util/awaitable.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Halvorn::Contracts {
struct DiagnosticReport;
}

namespace Halvorn::Client {
struct CliOptions;
namespace ConsoleUi {
class Ui;
}
namespace Util {
class CancelToken;
}  // namespace Util

struct App {
  // Runs the flow and returns the exit code (0 no problems found, 1 problems found).
  // A cancellation of `run` or any other failure leaves as an exception; the entry
  // point turns it into "Cancelled." or the failure message and exit code 2.
  static asio::awaitable<int> RunAsync(CliOptions options, ConsoleUi::Ui& ui, std::string version,
                                       Util::CancelToken run);

  // The Ctrl+C handler's slot for the watch-only cancellation source (watch_cancel.h).
  using WatchCancel = Client::WatchCancel;

  // Report output: the indented JSON text (no final line feed), the default file name
  // in local time, and saving to an explicit path or the default places.
  static std::string ReportJson(const Contracts::DiagnosticReport& report);
  static std::string DefaultReportName();
  static std::optional<std::filesystem::path> SaveReport(const Contracts::DiagnosticReport& report,
                                                         const std::string& nameOrPath, ConsoleUi::Ui& ui,
                                                         bool explicitPath);
};

}  // namespace Halvorn::Client
