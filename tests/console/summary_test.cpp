// The summary with and without an analysis, the exit-code flag and the named-websites section.
#include "console/summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/test_terminal.h"
#include "util/server_label.h"

namespace Halvorn::Client::ConsoleUi {
namespace {

using namespace Contracts;
using ::testing::HasSubstr;
using ::testing::Not;

// A severity of std::nullopt stands for a finding that came without one. The detail may be left
// out too.
ReportFinding Finding(Text severity, std::string title, Text detail = {}) {
  ReportFinding f;
  f.Severity = severity;
  f.Title = title;
  f.Detail = detail;
  return f;
}

struct Printed {
  bool Problems;
  std::string Text;
};

// Prints into a recording terminal with the interactive flag off, so nothing waits for input. A
// null report selects the output for a run without analysis, where error gives the reason. The
// returned flag and the text come from the same call.
Printed PrintSummary(const Summary::RunFacts& run, const DiagnosticReport* analysed,
                     std::optional<std::string> error = {}) {
  auto term = std::make_shared<Testing::TestTerminal>();
  Ui ui(term, false, false);
  bool problems = Summary::Print(ui, run, analysed, error);
  return {problems, term->Out()};
}

// Lines that begin with a finding label, in order.
std::vector<std::string> FindingLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // On a last line without a line feed, end is npos and the count becomes huge; substr limits it
    // to the rest of the text. The loop then has to break before npos + 1 wraps round to 0 and
    // starts over.
    std::string line = text.substr(pos, end - pos);
    // A label follows exactly two spaces, whereas wrapped details are indented by 13, so the third
    // character tells them apart. Website lines are also indented by two and would match, which is
    // why the tests with websites search the text directly.
    if (line.size() > 2 && line[0] == ' ' && line[1] == ' ' && line[2] != ' ') out.push_back(line.substr(2));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

TEST(Summary, AnalysedWithoutFindingsIsOk) {
  DiagnosticReport r;
  // The fields are whether the server was reached, the local step lines and the server's website
  // checks. A fourth, set in the tests with many entries, is the number of websites the user
  // named.
  auto p = PrintSummary({true, {}, {}}, &r);
  EXPECT_FALSE(p.Problems);
  EXPECT_THAT(p.Text, HasSubstr("✓ OK       No problems found"));
}

TEST(Summary, FindingsOrderedBySeverityStable) {
  DiagnosticReport r;
  // The order is problem, warn, info, ok. An unknown severity and a missing one both rank and
  // print as info, and equals keep their arrival order: I1, X1, N1.
  for (auto& f : {Finding("info", "I1"), Finding("problem", "P1", "why"), Finding("ok", "O1"), Finding("weird", "X1"),
                  Finding("warn", "W1"), Finding(std::nullopt, "N1")})
    r.Findings->push_back(f);
  // A failing step does not count when there is an analysis.
  auto p = PrintSummary({true, {{"DNS", StepStatus::Fail, "bad"}}, {}}, &r);
  EXPECT_TRUE(p.Problems);
  EXPECT_EQ(FindingLines(p.Text), (std::vector<std::string>{"✗ Problem  P1", "! Check    W1", "i Info     I1",
                                                            "i Info     X1", "i Info     N1", "✓ OK       O1"}));
  EXPECT_THAT(p.Text, HasSubstr("\n             why\n"));
}

// Holds on both paths: for a finding with an analysis and for a step line without one.
TEST(Summary, WarningsNeverCountAsProblems) {
  DiagnosticReport r;
  r.Findings->push_back(Finding("warn", "W"));
  EXPECT_FALSE(PrintSummary({true, {}, {}}, &r).Problems);
  EXPECT_FALSE(PrintSummary({true, {{"Ping", StepStatus::Warn, "loss"}}, {}}, nullptr).Problems);
}

TEST(Summary, AnalysedReportWithoutFindingsListDoesNotFail) {
  DiagnosticReport r;
  // A list that is absent must read like an empty one. Dereferencing it unchecked would be
  // undefined behaviour.
  r.Findings.reset();
  auto p = PrintSummary({true, {}, {}}, &r);
  EXPECT_FALSE(p.Problems);
  EXPECT_THAT(p.Text, HasSubstr("No problems found"));
}

TEST(Summary, NoAnalysisListsFailuresFirstInFinishOrder) {
  std::vector<StepLine> steps{{"Wi-Fi", StepStatus::Warn, "weak signal: -80 dBm"},
                              {"DNS", StepStatus::Fail, "names are not resolving"},
                              {"Hosts file", StepStatus::Ok, "no custom entries"},
                              {"Ping", StepStatus::Fail, "internet no reply"}};
  auto p = PrintSummary({true, steps, {}}, nullptr, std::string("timeout"));
  EXPECT_TRUE(p.Problems);
  // Wi-Fi finished first but is a warning, so it comes after both failures, which keep their own
  // order. The passed hosts file step is not listed, and the missing analysis is announced as
  // information above everything.
  EXPECT_EQ(FindingLines(p.Text),
            (std::vector<std::string>{"i Info     The results could not be analysed by Zelvra's server",
                                      "✗ Problem  DNS", "✗ Problem  Ping", "! Check    Wi-Fi"}));
  EXPECT_THAT(p.Text, HasSubstr("The server did not return an analysis (timeout). The results below"));
}

TEST(Summary, NoAnalysisErrorTextDefaultsToNoResponse) {
  auto p = PrintSummary({true, {}, {}}, nullptr);
  EXPECT_THAT(p.Text, HasSubstr("(no response)"));
  EXPECT_THAT(p.Text, HasSubstr("✓ OK       Every local check passed"));
  // A missing analysis alone does not raise the problem flag; it takes a failed step or an
  // unreachable server.
  EXPECT_FALSE(p.Problems);
}

TEST(Summary, ServerUnreachableIsAlwaysAProblem) {
  auto p = PrintSummary({false, {{"Hosts file", StepStatus::Ok, "no custom entries"}}, {}}, nullptr);
  EXPECT_TRUE(p.Problems);
  // The unreachable server is itself the problem and takes the place of the note about the missing
  // analysis. The local checks are still summed up below it.
  EXPECT_EQ(FindingLines(p.Text), (std::vector<std::string>{"✗ Problem  Zelvra's test server could not be reached",
                                                            "✓ OK       Every local check passed"}));
  EXPECT_THAT(p.Text, HasSubstr("could not connect to " + Util::ServerLabel() + " (ports 8444"));
}

// Without an IP version the check speaks for the host as a whole and prints without an IPv4 or
// IPv6 label.
SiteCheck Site(std::string host, std::optional<int> v, bool ok, Text error = {}, Text stage = {}) {
  SiteCheck s;
  s.Host = host;
  s.IpVersion = v;
  s.Ok = ok;
  s.Error = error;
  s.StageReached = stage;
  return s;
}

TEST(Summary, NamedWebsitesFromTheServer) {
  DiagnosticReport r;
  auto p = PrintSummary({true,
                         {},
                         {Site("a.example", 6, true), Site("a.example", 4, false, {}, "tls"),
                          Site("b.example", std::nullopt, false, "nxdomain"), Site("b.example", 4, false),
                          Site("a.example", std::nullopt, true)}},
                        &r);
  EXPECT_THAT(p.Text, HasSubstr("\nThe websites you named, tested from Zelvra's network\n"));
  // The three entries for this host are not adjacent, yet they form one line: the overall result,
  // then IPv4, then IPv6, whatever order they arrived in. IPv4 has no error text, so the stage it
  // reached is shown as the reason.
  EXPECT_THAT(p.Text, HasSubstr("\n  a.example: works, IPv4 fails (tls), IPv6 works\n"));
  // The IPv4 entry has neither an error nor a stage, which leaves the plain word "error" as its
  // reason.
  EXPECT_THAT(p.Text, HasSubstr("\n  b.example: fails (nxdomain), IPv4 fails (error)\n"));
}

TEST(Summary, NoWebsitesSectionWithoutServerSites) {
  auto p = PrintSummary({true, {}, {}}, nullptr);
  EXPECT_THAT(p.Text, Not(HasSubstr("websites you named")));
}

TEST(Summary, ServerTextsReachTheTerminalWithoutControlCharacters) {
  DiagnosticReport r;
  // Control characters are placed in the title, the detail, the host and the error, since each of
  // them is printed from what the server sent.
  r.Findings->push_back(Finding("problem", "Bad\x1b[2Jtitle", "detail\x07here"));
  auto p = PrintSummary({true, {}, {Site("evil\x1b]0;x\x07.example", 4, false, "e\x1b[31m")}}, &r);
  EXPECT_EQ(p.Text.find('\x1b'), std::string::npos);
  EXPECT_EQ(p.Text.find('\x07'), std::string::npos);
}

// A terminal that also counts the writes, to bound the work of printing.
class CountingTerminal : public Testing::TestTerminal {
 public:
  // Counts first, then forwards, so the recorded text stays complete for the other expectations.
  void Write(bool toStderr, std::string_view text) override {
    ++writes;
    TestTerminal::Write(toStderr, text);
  }
  int writes = 0;
};

TEST(Summary, HundredThousandSiteEntriesPrintOnlyTheNamedNumberOfHosts) {
  // A hostile /v1/sites/ answer: 100,000 distinct hosts, with the first host's checks split
  // around them. The user named three websites.
  Summary::RunFacts run{true, {}, {}, 3};
  run.ServerSites.push_back(Site("a.example", 6, true));
  for (int i = 0; i < 100000; ++i) run.ServerSites.push_back(Site("h" + std::to_string(i) + ".example", 4, true));
  // This check belongs to the first host but arrives after 100,000 others. Collecting may not stop
  // once three hosts are known, or the IPv4 failure would be lost.
  run.ServerSites.push_back(Site("a.example", 4, false, "refused"));
  auto term = std::make_shared<CountingTerminal>();
  Ui ui(term, false, false);
  DiagnosticReport r;
  Summary::Print(ui, run, &r, {});
  const std::string text = term->Out();
  EXPECT_THAT(text, HasSubstr("\nThe websites you named, tested from Zelvra's network\n"
                              "  a.example: IPv4 fails (refused), IPv6 works\n"
                              "  h0.example: IPv4 works\n"
                              "  h1.example: IPv4 works\n"));
  // With a.example, h0 and h1 the three places are taken, so h2 is the first host left out.
  EXPECT_THAT(text, Not(HasSubstr("h2.example")));
  // Output in a constant number of writes: two section titles, the finding, three hosts.
  EXPECT_LE(term->writes, 10);
  EXPECT_LT(text.size(), 500u);
}

TEST(Summary, OneHostWithHundredThousandChecksIsLeftOutWithANote) {
  Summary::RunFacts run{true, {}, {}, 10};
  for (int i = 0; i < 100000; ++i) run.ServerSites.push_back(Site("a.example", 4, false, "e"));
  DiagnosticReport r;
  auto p = PrintSummary(run, &r);
  // Each check prints as "IPv4 fails (e)", 14 characters, and is joined by a comma and a space:
  // 100,000 * 14 + 99,999 * 2 = 1,599,998.
  EXPECT_THAT(p.Text, HasSubstr("\n  a.example: (too long to show: 1599998 characters)\n"));
  EXPECT_LT(p.Text.size(), 500u);
}

TEST(Summary, LongAndReorderingFindingTextsFromTheServer) {
  DiagnosticReport r;
  // U+202E would make the title read backwards from there on.
  r.Findings->push_back(Finding("problem", "Visit \xE2\x80\xAEmoc.elpmaxe", std::string(1000000, 'x')));
  // One character over the limit of 2,000. Title and detail are judged separately, so the short
  // detail still prints below the note.
  r.Findings->push_back(Finding("info", std::string(2001, 't'), "fine"));
  auto p = PrintSummary({true, {}, {}}, &r);
  EXPECT_THAT(p.Text, HasSubstr("Problem  Visit \xEF\xBF\xBDmoc.elpmaxe\n"
                                "             (too long to show: 1000000 characters)\n"));
  EXPECT_THAT(p.Text, HasSubstr("Info     (too long to show: 2001 characters)\n             fine\n"));
  EXPECT_LT(p.Text.size(), 1000u);
  EXPECT_EQ(p.Text.find("\xE2\x80\xAE"), std::string::npos);
}

}  // namespace
}  // namespace Halvorn::Client::ConsoleUi
