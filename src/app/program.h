#pragma once
// The entry point's decisions: usage, version, option errors, or a run.
#include <array>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli_options.h"

namespace Halvorn::Client::Util {
class CancelSource;
}
namespace Halvorn::Client::ConsoleUi {
class Ui;
}

namespace Halvorn::Client {

struct Program {
  // Written exactly like this (plus one line break) for --help.
  static const std::string_view UsageText;

  // The build's version string cut at its first "+", else major.minor.patch, else "0.0.0".
  static std::string VersionText();
  static std::string VersionText(std::string_view buildString, std::optional<std::array<int, 3>> numeric);

  // Help, version or an option error: writes it to out or err and returns the exit code.
  // Nothing when the options call for a run.
  static std::optional<int> HandleEarly(const CliOptions& options, std::string_view version, std::ostream& out,
                                        std::ostream& err);

  // Ctrl+C: cancels the watch-only source while it is armed (monitor mode), else the run.
  static void OnCancelKeyPress(const std::shared_ptr<Util::CancelSource>& watch, Util::CancelSource& run);

  // Runs the flow and turns how it ended into the exit code: its own code; "Cancelled." and 2
  // when the run was cancelled; the failure message, the wait for Enter and 2 otherwise.
  static int Conclude(ConsoleUi::Ui& ui, const Util::CancelSource& run, const std::function<int()>& flow);

  // The process environment as a lookup for CliOptions::Parse.
  static std::optional<std::string> EnvironmentLookup(const std::string& name);

  // The whole program: returns the process exit code.
  static int Main(int argc, char** argv);
};

}  // namespace Halvorn::Client
