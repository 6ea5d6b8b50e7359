/*
 * Binds the flow in app_flow.cpp to the real platform and save places; that flow calls back into
 * ReportJson for its text.
 */
#include "app/app.h"

#include <ctime>

#include "app/app_flow.h"
#include "app/composition_root.h"
#include "contract/json.h"

namespace Halvorn::Client {

namespace fs = std::filesystem;
namespace C = Contracts;

std::string App::ReportJson(const C::DiagnosticReport& report) { return C::WriteIndented(report); }

// Reads the system clock directly, whereas the flow names its file from the clock in its FlowDeps.
std::string App::DefaultReportName() { return ReportOutput::DefaultReportName(std::time(nullptr)); }

std::optional<fs::path> App::SaveReport(const C::DiagnosticReport& report, const std::string& nameOrPath,
                                        ConsoleUi::Ui& ui, bool explicitPath) {
  return SaveReportTo(report, nameOrPath, ui, explicitPath, ReportOutput::SystemPlaces());
}

// `ui` stays a reference across suspensions, so it must outlive the coroutine.
asio::awaitable<int> App::RunAsync(CliOptions options, ConsoleUi::Ui& ui, std::string version, Util::CancelToken run) {
  co_return co_await RunFlowAsync(std::move(options), ui, std::move(version), run, DefaultFlowDeps());
}

}  // namespace Halvorn::Client
