#include "app/program.h"

#include <cstdlib>
#include <exception>
#include <iostream>

#include "app/app.h"
#include "build_config.h"
#include "console/sanitize.h"
#include "console/ui.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/signals.h"

namespace Halvorn::Client {

// Has no final line break, because HandleEarly adds it. The option names here must be kept in step
// with the Options table that Parse uses.
const std::string_view Program::UsageText =
    "ZelvraCheck - Zelvra Linevane\n"
    "\n"
    "Runs a set of network tests on this computer, explains what it found, and (if you agree)\n"
    "uploads the results so your provider can see them.\n"
    "\n"
    "Usage: ZelvraCheck [options]\n"
    "\n"
    "  --sites a.com,b.com   Websites that are not working (skips the question)\n"
    "  --yes, -y             Do not ask anything; upload the report at the end\n"
    "  --no-upload           Never upload the report\n"
    "  --json                Print the full report as JSON on stdout (no questions, no colour;\n"
    "                        uploads only with --yes)\n"
    "  --out FILE            Also save the report as JSON to FILE\n"
    "  --quick               Skip the traceroutes, the packet-size sweep and the speed test\n"
    "  --no-speed            Skip the speed and bufferbloat test\n"
    "  --monitor DURATION    Watch the connection first (e.g. 30m, 2h; up to 24h), then run\n"
    "                        the checks. Ctrl+C ends the watch early and carries on\n"
    "  --server URL          Use another test server (testing), e.g. https://localhost:8445\n"
    "  --version, -v         Print the version and exit\n"
    "  --help, -h            Print this help and exit\n"
    "\n"
    "Exit codes: 0 no problems found, 1 problems found, 2 the check could not run.";

std::string Program::VersionText(std::string_view buildString, std::optional<std::array<int, 3>> numeric) {
  // Without a "+", find gives npos and the whole string is kept. "1.4.2+abc" becomes "1.4.2",
  // while "+abc" leaves nothing and falls through to the numbers.
  std::string_view cut = buildString.substr(0, buildString.find('+'));
  if (!cut.empty()) return std::string(cut);
  if (numeric)
    return std::to_string((*numeric)[0]) + "." + std::to_string((*numeric)[1]) + "." + std::to_string((*numeric)[2]);
  return "0.0.0";
}

std::string Program::VersionText() {
  return VersionText(Build::VersionString,
                     std::array<int, 3>{Build::VersionMajor, Build::VersionMinor, Build::VersionPatch});
}

std::optional<int> Program::HandleEarly(const CliOptions& options, std::string_view version, std::ostream& out,
                                        std::ostream& err) {
  // Help and version come before the error, so "--help --bogus" prints the usage and returns 0.
  // With "--bogus --help" Parse stops at the first argument, Help is never set, and the result is
  // 2.
  if (options.Help) {
    out << UsageText << '\n' << std::flush;
    return 0;
  }
  if (options.Version) {
    out << "ZelvraCheck " << version << '\n' << std::flush;
    return 0;
  }
  if (options.Error) {
    // The message echoes the argument; keep terminal control characters out of it.
    err << ConsoleUi::Sanitize(*options.Error) << '\n' << std::flush;
    return 2;
  }
  return std::nullopt;
}

std::optional<std::string> Program::EnvironmentLookup(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copies the text, so the result does not depend on the environment's own storage. A variable
  // set to nothing gives an empty string here, which Parse treats as unset.
  return std::string(value);
}

void Program::OnCancelKeyPress(const std::shared_ptr<Util::CancelSource>& watch, Util::CancelSource& run) {
  // In monitor mode the first Ctrl+C cancels the watch alone. On a second one the watch is already
  // cancelled, so the press goes on to the run.
  if (watch && !watch->IsCancellationRequested()) {
    watch->Cancel();
    return;
  }
  run.Cancel();
}

int Program::Conclude(ConsoleUi::Ui& ui, const Util::CancelSource& run, const std::function<int()>& flow) {
  std::exception_ptr failure;
  try {
    return flow();
  } catch (...) {
    // Kept so that the failure can be examined after the handler has ended, first for a
    // cancellation and then for its message.
    failure = std::current_exception();
  }
  // Only a cancellation of this run is the user's Ctrl+C; any other one is a failure.
  if (run.IsCancellationRequested() && Util::IsCancellation(failure)) {
    ui.WriteLine();
    ui.WriteLine("Cancelled.");
    return 2;
  }
  std::string message;
  try {
    // Throwing it again is how the stored exception's type, and so its message, is reached.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown error";
  }
  ui.WriteLine();
  ui.WriteLine(ui.Red("Something went wrong and the check could not finish: ") + ConsoleUi::Sanitize(message));
  // Keeps the message in view before the program ends.
  ui.WaitForEnter();
  return 2;
}

namespace {

int RunCheck(const CliOptions& options, const std::string& version) {
  ConsoleUi::Ui ui(options.Json, options.Interactive());
  Util::CancelSource run;
  // SIGTERM and SIGHUP end the process as they always do, but not before the tools' process
  // trees (groups of their own, which the signal does not reach) have been killed. Nothing is
  // saved on that way out.
  Util::TerminationHook termination([] { Util::Proc::EndAllRuns(); });
  // Installed only now: until here Ctrl+C simply ends the process.
  Util::CtrlCHook hook([&run] { Program::OnCancelKeyPress(App::WatchCancel::Get(), run); });
  // And never taken down: a Ctrl+C just after the closing Enter must not kill the process
  // before it has returned its exit code.
  hook.KeepUntilExit();
  // What the run leaves behind (work a step's limit abandoned) is cancelled as it ends.
  return Program::Conclude(ui, run, [&] {
    return Util::RunSync(run.Token(), [&](Util::CancelToken token) { return App::RunAsync(options, ui, version, token); });
  });
}

}  // namespace

int Program::Main(int argc, char** argv) {
  // A closed pipe (zelvracheck --json | head) must end in a failed write, not a killed process.
  Util::IgnoreSigpipe();

  std::vector<std::string> args;
  // Starts at 1 because Parse expects the arguments without the program name.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  CliOptions options = CliOptions::Parse(args, &EnvironmentLookup);
  std::string version = VersionText();
  // Returns before the console object and the Ctrl+C hook exist, so these short answers start no
  // check.
  if (auto code = HandleEarly(options, version, std::cout, std::cerr)) return *code;
  return RunCheck(options, version);
}

}  // namespace Halvorn::Client
