#pragma once
// The closing summary: the server's findings, or the local steps that warned or failed, then the
// named websites as the check server saw them. Decides whether problems were found.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "console/step_line.h"
#include "console/ui.h"
#include "contract/report.h"

namespace Halvorn::Client::ConsoleUi {

struct Summary {
  // What the summary reads of the step runner after its run.
  struct RunFacts {
    bool ServerReached = false;
    std::vector<StepLine> Steps;                    // in the order the steps finished
    std::vector<Contracts::SiteCheck> ServerSites;  // the server's checks of the named websites
    // At most this many hosts of ServerSites are shown (the number of websites named).
    std::size_t NamedSites = static_cast<std::size_t>(-1);
  };

  // Sort rank of a severity: "problem" 0, "warn" 1, "info" 2, "ok" 3; others and none 2.
  static int SeverityRank(const std::optional<std::string>& severity);

  // Prints the summary and returns whether problems were found.
  static bool Print(Ui& ui, const RunFacts& run, const Contracts::DiagnosticReport* analysed,
                    const std::optional<std::string>& analysisError);
};

}  // namespace Halvorn::Client::ConsoleUi
