/*
 * Prints the closing summary in one of two forms and returns whether problems were found. With a
 * server report it prints the report's findings by rank and leaves the local steps out; without
 * one it first says why there is no analysis, then lists the local steps that failed or warned.
 * The checks of the named websites follow in both cases but do not change the result. The sorted
 * lists hold pointers into the caller's report and run facts, so both must stay unchanged until
 * Print returns.
 */
#include "console/summary.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "console/sanitize.h"
#include "util/server_label.h"

namespace Halvorn::Client::ConsoleUi {

using namespace Contracts;

int Summary::SeverityRank(const std::optional<std::string>& severity) {
  // A missing or unknown severity sorts after the warnings and before the ok lines, in step with
  // WriteFinding, which shows it as info.
  if (!severity) return 2;
  if (*severity == "problem") return 0;
  if (*severity == "warn") return 1;
  if (*severity == "info") return 2;
  if (*severity == "ok") return 3;
  return 2;
}

bool Summary::Print(Ui& ui, const RunFacts& run, const DiagnosticReport* analysed,
                    const std::optional<std::string>& analysisError) {
  ui.Section("Summary");
  bool problems = false;

  if (analysed) {
    // A report from the server may lack its findings; that reads as none.
    std::vector<const ReportFinding*> findings;
    for (const ReportFinding& f : Present(analysed->Findings)) findings.push_back(&f);
    // Stable, so findings of equal rank keep the server's order: info A, problem B, info C prints
    // as B, A, C.
    std::stable_sort(findings.begin(), findings.end(), [](const ReportFinding* a, const ReportFinding* b) {
      return SeverityRank(a->Severity) < SeverityRank(b->Severity);
    });
    if (findings.empty()) ui.WriteFinding("ok", "No problems found", "");
    for (const ReportFinding* f : findings) {
      std::optional<std::string_view> severity;
      if (f->Severity) severity = *f->Severity;
      // Server texts: linear to print, and one too long to show is left out with a note.
      ui.WriteFinding(severity, SanitizeOrNote(f->Title.value_or("")), SanitizeOrNote(f->Detail.value_or(""), true));
      if (f->Severity == "problem") problems = true;
    }
  } else {
    if (run.ServerReached) {
      ui.WriteFinding("info", "The results could not be analysed by Zelvra's server",
                      "The server did not return an analysis (" + analysisError.value_or("no response") +
                          "). The results below were measured on this computer only.");
    } else {
      ui.WriteFinding("problem", "Zelvra's test server could not be reached",
                      "This computer could not connect to " + Util::ServerLabel() +
                          " (ports 8444 and 8445). A firewall or web filter may be blocking it, or the internet "
                          "connection is down. The results below were measured on this computer only.");
    }
    std::vector<const StepLine*> local;
    // One pass for each status puts failures ahead of warnings and keeps the finishing order
    // within both: Warn A, Fail B, Warn C gives B, A, C.
    for (StepStatus wanted : {StepStatus::Fail, StepStatus::Warn})
      for (const StepLine& s : run.Steps)
        if (s.Status == wanted) local.push_back(&s);
    if (local.empty()) ui.WriteFinding("ok", "Every local check passed", "");
    for (const StepLine* s : local)
      ui.WriteFinding(s->Status == StepStatus::Fail ? "problem" : "warn", s->Name, s->Detail);
    const bool anyFail =
        std::any_of(run.Steps.begin(), run.Steps.end(), [](const StepLine& s) { return s.Status == StepStatus::Fail; });
    // An unreachable server is a problem in itself, even when every local check passed. With the
    // server reached, a failed step counts but a warning does not.
    problems = run.ServerReached ? anyFail : true;
  }

  if (!run.ServerSites.empty()) {
    ui.Section("The websites you named, tested from Zelvra's network");
    // One pass over the answer, which may hold millions of checks; hosts keep their order of
    // first appearance, and no more hosts are shown than the user named.
    std::unordered_map<std::string_view, std::size_t> groupOf;
    std::vector<std::vector<const SiteCheck*>> groups;
    for (const SiteCheck& s : run.ServerSites) {
      const std::string_view host = s.Host ? std::string_view(*s.Host) : std::string_view();
      auto it = groupOf.find(host);
      if (it == groupOf.end()) {
        // Skips the check instead of ending the loop, because a later one may belong to a host
        // already shown. With NamedSites 2 and hosts a, b, c, a, the c is dropped and the second a
        // joins the first group.
        if (groups.size() >= run.NamedSites) continue;
        it = groupOf.emplace(host, groups.size()).first;
        groups.emplace_back();
      }
      groups[it->second].push_back(&s);
    }
    for (std::vector<const SiteCheck*>& checks : groups) {
      // Checks without a version first, then by version.
      std::stable_sort(checks.begin(), checks.end(), [](const SiteCheck* a, const SiteCheck* b) {
        // A missing version gets minus 2 to the power of 40, far below versions such as 4 and 6.
        auto key = [](const SiteCheck* c) { return c->IpVersion ? static_cast<long long>(*c->IpVersion) : -1LL << 40; };
        return key(a) < key(b);
      });
      // Builds one line for the host, such as "IPv4 works, IPv6 fails (timeout)". The reason is
      // the error, else the stage reached, else the word "error".
      std::string line;
      for (std::size_t i = 0; i < checks.size(); ++i) {
        const SiteCheck& c = *checks[i];
        if (i) line += ", ";
        if (c.IpVersion) line += "IPv" + std::to_string(*c.IpVersion) + " ";
        if (c.Ok)
          line += "works";
        else
          line += "fails (" +
                  SanitizeOrNote(c.Error          ? *c.Error
                                 : c.StageReached ? *c.StageReached
                                                  : std::string("error")) +
                  ")";
      }
      // Host, error and stage come from the server: sanitised here, because WriteLine lets the
      // presenter's own colour sequences through.
      ui.WriteLine("  " + SanitizeOrNote(checks.front()->Host.value_or("")) + ": " + SanitizeOrNote(line));
    }
  }
  return problems;
}

}  // namespace Halvorn::Client::ConsoleUi
