// The application flow with fake services: what is printed, saved, uploaded and returned.
#include "app/app_flow.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "app/app.h"
#include "app/fake_services.h"
#include "app/test_terminal.h"
#include "contract/json.h"
#include "monitor/monitor_mode.h"

namespace Halvorn::Client {
namespace {

namespace fs = std::filesystem;
namespace C = Contracts;
using ::testing::HasSubstr;
using ::testing::Not;
using Testing::FakeServices;

// Owns a fresh folder and removes it with its contents, so the tests neither see each other's
// files nor leave some behind. One object must own one folder.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "zc-flow-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The overload with an error code does not throw when removal fails; an exception leaving a
    // destructor would end the test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// Holds one run of the application: options, a scripted terminal, fake services and four folders.
// A test changes the hooks of fake or the flags first, calls Run, then looks at the exit code, the
// terminal, the call counts and the files.
struct Flow {
  explicit Flow(CliOptions o, bool interactive = false, std::deque<std::string> answers = {})
      : options(std::move(o)),
        terminal(std::make_shared<Testing::TestTerminal>(true, std::move(answers))),
        fake(std::make_shared<FakeServices>()) {
    interactiveUi = interactive;
    // This subfolder is handed to the flow as the program's place and must exist before a default
    // report can be written there.
    fs::create_directories(program.Path() / "bin");
    // The platform's wall clock: the default file name is made from its time.
    fake->Time = std::make_shared<ZcTest::VirtualClock>(C::Instant::FromTimePoint(std::chrono::sys_seconds{std::chrono::seconds{1797896707}}));
    // The services and the system share one clock, so times taken from either agree.
    fake->TestSystem->Time = fake->Time;
  }

  int Run(Util::CancelToken run = {}) {
    // Questions need both the fixture's flag and options that allow them; the flag alone does not
    // make the run interactive.
    ConsoleUi::Ui ui(terminal, options.Json, interactiveUi && options.Interactive());
    FlowDeps d;
    d.System = fake->System();
    d.MakeServices = [this](const CliOptions&, const std::string& ua) {
      userAgent = ua;
      return std::static_pointer_cast<RunnerServices>(fake);
    };
    d.DescribeOs = [](std::shared_ptr<const Platform::System>, Util::CancelToken) -> asio::awaitable<std::string> {
      co_return "TestOS 1.0 x86_64";
    };
    // Answers at once with the prepared result, so a watch of 90 seconds costs the test no time.
    // Both cancel tokens are ignored here.
    d.Monitor = [this](std::shared_ptr<const Platform::System>, std::chrono::seconds, const CliOptions&, ConsoleUi::Ui&,
                       Util::CancelToken,
                       Util::CancelToken) -> asio::awaitable<C::MonitorResult> { co_return monitor; };
    d.WriteStdout = [this](std::string_view t) {
      // A failed write records nothing, so stdoutText holds just what was accepted.
      if (stdoutFails) return false;
      stdoutText += t;
      return true;
    };
    // The order matters: the default report lands in the first place, and a relative --out path
    // starts from the last.
    d.Places = [this] { return ReportOutput::Places{program.Path() / "bin", home.Path(), temp.Path(), cwd.Path()}; };
    // Fixed values instead of the machine's own, so the collector part of the report can be
    // compared exactly.
    d.OsName = "linux";
    d.TimeZone = "Europe/Berlin";
    // Blocks until the flow has ended, which keeps the lambdas' captured this valid. A
    // cancellation comes out as an exception and not as an exit code.
    return Util::RunSync(RunFlowAsync(options, ui, "1.2.3", run, d));
  }

  std::vector<fs::path> Files(const fs::path& dir) const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
    return out;
  }
  // A file that cannot be opened reads as empty text.
  static std::string Read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  CliOptions options;
  bool interactiveUi = false;
  bool stdoutFails = false;  // standard output on a full disk
  std::shared_ptr<Testing::TestTerminal> terminal;
  std::shared_ptr<FakeServices> fake;
  C::MonitorResult monitor;
  std::string stdoutText, userAgent;
  // Four separate folders let a test tell by the place alone which rule chose where a file went.
  TempDir program, home, temp, cwd;
};

CliOptions Base() {
  CliOptions o;
  o.Server = *Util::ParseOptionUrl("https://zelvra.test:8445");
  o.Server4 = *Util::ParseOptionUrl("https://v4.zelvra.test:8445");
  o.Server6 = *Util::ParseOptionUrl("https://v6.zelvra.test:8445");
  o.Quick = true;
  // Suppresses the question about failing websites; the dialogue test sets it back to false to be
  // asked.
  o.SitesGiven = true;
  return o;
}

// Stands for a server that does not answer the analysis. In the text output this is what makes the
// flow save the full results to a file.
auto NoAnalysis = [](C::DiagnosticReport, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::DiagnosticReport>> {
  co_return Testing::Unreached<C::DiagnosticReport>("timeout");
};
// The server was reached and refused. Its error text carries an escape byte to show that server
// text is neutralised before it reaches the terminal.
auto UploadFails = [](C::DiagnosticReport, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::ShareResponse>> {
  co_return Api::ApiResult<C::ShareResponse>{std::nullopt, 500, "http-500: disk \x1b[31mfull", "https://x"};
};

// The literal prefix is 19 characters long and replaces the first 19 of the generated name, so the
// prefix is checked and only the time part is taken over. The number must equal the time given to
// the clock in Flow.
const std::string DefaultName = "ZelvraCheck-report-" + ReportOutput::DefaultReportName(1797896707).substr(19);

TEST(AppFlow, JsonWithYesUploadsAndPrintsOneLine) {
  CliOptions o = Base();
  o.Json = true;
  o.Yes = true;
  Flow f(o);
  EXPECT_EQ(f.Run(), 0);
  // The report once on standard output, indented, with one final line feed.
  ASSERT_FALSE(f.stdoutText.empty());
  EXPECT_EQ(f.stdoutText.back(), '\n');
  // Together with the check before it this proves exactly one final line feed.
  EXPECT_NE(f.stdoutText[f.stdoutText.size() - 2], '\n');
  auto report = C::Read<C::DiagnosticReport>(f.stdoutText);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->Collector->Kind, "linux");
  EXPECT_EQ(report->Collector->UserAgent, "ZelvraCheck/1.2.3 (TestOS 1.0 x86_64)");
  EXPECT_EQ(report->Collector->TimeZone, "Europe/Berlin");
  EXPECT_TRUE(report->Collector->DeviceTimeUtc);
  // The console went to standard error; the upload line is there, no box, no browser.
  EXPECT_THAT(f.terminal->Err(), HasSubstr("\nUploaded: AB12 https://zelvra.test/r/AB12/ (delete key del-1)\n"));
  EXPECT_THAT(f.terminal->Err(), Not(HasSubstr("Your reference:")));
  EXPECT_TRUE(f.terminal->Out().empty());
  EXPECT_TRUE(f.fake->Browser->Opened().empty());
  EXPECT_TRUE(f.Files(f.program.Path() / "bin").empty());
  EXPECT_TRUE(f.Files(f.temp.Path()).empty());
  // Contact details are not asked with --yes.
  const auto shared = f.fake->SharedReports();
  ASSERT_EQ(shared.size(), 1u);
  EXPECT_FALSE(shared[0].Context->Name);
  // The uploaded copy carries no hardware address (the privacy notice says so); the gateway
  // record itself stays.
  const auto& neighbours = *shared[0].Client->Interfaces->front()->GatewayNeighbours;
  ASSERT_EQ(neighbours.size(), 1u);
  EXPECT_EQ(neighbours.front()->Address, "192.168.1.1");
  EXPECT_FALSE(neighbours.front()->Mac);
  // The printed report keeps the address that the shared one lost, so the flow must strip a copy
  // and leave its own report whole.
  EXPECT_EQ(report->Client->Interfaces->front()->GatewayNeighbours->front()->Mac, "AA:BB:CC:DD:EE:FF");
}

TEST(AppFlow, JsonWithoutYesNeitherUploadsNorSaves) {
  CliOptions o = Base();
  o.Json = true;
  Flow f(o);
  // Even without an analysis no file is written here, because standard output already carries the
  // report.
  f.fake->OnAnalyse = NoAnalysis;
  EXPECT_EQ(f.Run(), 0);
  EXPECT_EQ(f.fake->Count("share"), 0);
  EXPECT_TRUE(f.Files(f.program.Path() / "bin").empty());
}

TEST(AppFlow, ServerUnreachableSavesTheDefaultFileAndExitsOne) {
  Flow f(Base());
  f.fake->OnStart = [](std::string, Util::CancelToken) -> asio::awaitable<Api::ApiResult<Api::StartInfo>> {
    co_return Testing::Unreached<Api::StartInfo>();
  };
  // The exit code is 1 although the results were saved: without the server there was no full
  // check.
  EXPECT_EQ(f.Run(), 1);
  EXPECT_EQ(f.fake->Count("analyse"), 0);
  EXPECT_EQ(f.fake->Count("share"), 0);
  const std::string out = f.terminal->Out();
  EXPECT_THAT(out, Not(HasSubstr("Asking Zelvra's server")));
  const fs::path saved = f.program.Path() / "bin" / DefaultName;
  EXPECT_TRUE(fs::exists(saved));
  EXPECT_THAT(out, HasSubstr("  The full results are saved in " + saved.string() +
                             "\n  You can send that file to your provider.\n"));
  // Indented JSON without a final line feed.
  const std::string text = Flow::Read(saved);
  // Unlike the text on standard output, which ends in a line feed.
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\n  \"schema_version\": 1,"));
}

TEST(AppFlow, AnalysedReportIsNotSavedUnlessTheUploadFails) {
  CliOptions o = Base();
  o.Yes = true;
  Flow f(o);
  f.fake->OnShare = UploadFails;
  f.fake->OnAnalyse = [](C::DiagnosticReport r,
                         Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::DiagnosticReport>> {
    C::ReportFinding finding;
    finding.Severity = "problem";
    finding.Title = "Slow DNS";
    // The report came by value, so this finding reaches the flow only through the returned answer.
    // That is how the saved file can be told from the report before the analysis.
    r.Findings->push_back(finding);
    co_return Testing::Answered(r);
  };
  EXPECT_EQ(f.Run(), 1);
  const std::string out = f.terminal->Out();
  // The escape byte became U+FFFD, the bytes EF BF BD; the rest of the sequence stays as plain
  // text.
  EXPECT_THAT(out, HasSubstr("  The report could not be uploaded (http-500: disk \xEF\xBF\xBD[31mfull).\n"));
  const fs::path saved = f.program.Path() / "bin" / DefaultName;
  EXPECT_THAT(out, HasSubstr("  The results are saved in " + saved.string() +
                             "; you can send that file to your provider instead."));
  // The hint for a saved file must not follow the one about the failed upload: the user is told
  // once.
  EXPECT_THAT(out, Not(HasSubstr("You can send that file to your provider.")));
  // The saved file is the analysed report.
  EXPECT_THAT(Flow::Read(saved), HasSubstr("Slow DNS"));
}

TEST(AppFlow, OutIsRelativeToTheCurrentFolderAndAFailedOutFallsBack) {
  CliOptions o = Base();
  // There is no folder "sub", so the system would fail to open this path as written. The flow has
  // to resolve the ".." in the text first, which gives mine.json directly in the current folder.
  o.Out = "sub/../mine.json";
  Flow f(o);
  f.fake->OnAnalyse = NoAnalysis;
  EXPECT_EQ(f.Run(), 0);
  EXPECT_TRUE(fs::exists(f.cwd.Path() / "mine.json"));
  EXPECT_THAT(f.terminal->Out(), HasSubstr("  The full results are saved in " + (f.cwd.Path() / "mine.json").string()));
  EXPECT_TRUE(f.Files(f.program.Path() / "bin").empty());  // --out counts as saved

  CliOptions bad = Base();
  // The missing folders are not created; the flow warns, falls back to the default file and still
  // returns 0.
  bad.Out = "no/such/folder/r.json";
  Flow g(bad);
  g.fake->OnAnalyse = NoAnalysis;
  EXPECT_EQ(g.Run(), 0);
  EXPECT_THAT(g.terminal->Out(), HasSubstr("  Could not save the results to a file.\n"));
  EXPECT_TRUE(fs::exists(g.program.Path() / "bin" / DefaultName));
}

TEST(AppFlow, InteractiveDialogueStoresTrimmedAnswersAndLeavesBlankOnesOut) {
  CliOptions o = Base();
  o.SitesGiven = false;
  // The answers in the order they are used: the websites, an empty line that accepts the upload,
  // name, company, ticket, description, and the Enter that closes the window. A new question in
  // the flow shifts what follows it.
  Flow f(o, true, {"bad.example, Bad.Example", "", "  Ada  ", "   ", " T-42 ", " ", ""});
  EXPECT_EQ(f.Run(), 0);
  const std::string out = f.terminal->Out();
  EXPECT_THAT(out, HasSubstr("Websites that aren't working (comma separated, Enter to skip): "));
  EXPECT_THAT(out,
              HasSubstr("  The report includes your public IP addresses, your local network addresses and the test"));
  EXPECT_THAT(out, HasSubstr("Upload this report so your provider can see it? [Y/n] "));
  EXPECT_THAT(out, HasSubstr("  Optional details (press Enter to skip any):"));
  const auto shared = f.fake->SharedReports();
  ASSERT_EQ(shared.size(), 1u);
  const auto& ctx = *shared[0].Context;
  EXPECT_EQ(ctx.Name, "Ada");
  EXPECT_FALSE(ctx.Company);
  EXPECT_EQ(ctx.ProviderTicket, "T-42");
  EXPECT_FALSE(ctx.Description);
  // The two spellings differ in case alone and count as one site.
  EXPECT_EQ(C::PresentValues(ctx.FailingSites), std::vector<std::string>{"bad.example"});
  // The upload result with the box, links and the delete key.
  EXPECT_THAT(out, HasSubstr("  Your reference:\n\n  ═══════════════\n      A B 1 2    \n"));
  EXPECT_THAT(out, HasSubstr("  https://zelvra.test/r/AB12/\n  PDF: https://zelvra.test/r/AB12/pdf\n"));
  EXPECT_THAT(out, HasSubstr("  The report is kept until 5 January 2027. To delete it sooner, use the\n"
                             "  delete key del-1 on the report page. It is shown only once.\n"));
  EXPECT_THAT(out, HasSubstr("Press Enter to close."));
  EXPECT_EQ(f.fake->Browser->Opened(), std::vector<std::string>{"https://zelvra.test/r/AB12/"});
}

TEST(AppFlow, DeclinedUploadAsksNothingMore) {
  // An answer that is neither empty nor a yes declines. No further answers are scripted, as none
  // should be asked for.
  Flow f(Base(), true, {"no thanks"});
  EXPECT_EQ(f.Run(), 0);
  EXPECT_EQ(f.fake->Count("share"), 0);
  EXPECT_THAT(f.terminal->Out(), Not(HasSubstr("Optional details")));
}

TEST(AppFlow, NoUploadInteractiveShowsNoNotice) {
  CliOptions o = Base();
  o.NoUpload = true;
  Flow f(o, true, {});
  EXPECT_EQ(f.Run(), 0);
  EXPECT_THAT(f.terminal->Out(), Not(HasSubstr("The report includes")));
  EXPECT_EQ(f.fake->Count("share"), 0);
}

TEST(AppFlow, AnAnswerWithMissingMembersPrintsEmptyAndOpensNothing) {
  CliOptions o = Base();
  o.Yes = true;
  Flow f(o);
  f.fake->OnShare = [](C::DiagnosticReport, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::ShareResponse>> {
    C::ShareResponse s;
    s.Reference.reset();
    // A link that is not a web address must not be handed to the browser, whatever the server
    // sends.
    s.Url = "javascript:alert(1)";
    s.DeleteKey.reset();
    co_return Testing::Answered(s);
  };
  EXPECT_EQ(f.Run(), 0);
  // The expiry was left at its default, which formats as empty text; hence the gaps after "until"
  // and "delete key".
  EXPECT_THAT(
      f.terminal->Out(),
      HasSubstr("  The report is kept until . To delete it sooner, use the\n  delete key  on the report page."));
  EXPECT_TRUE(f.fake->Browser->Opened().empty());
}

TEST(AppFlow, MonitorLine) {
  auto result = [](int outages, bool early) {
    C::MonitorResult r;
    r.StartedUtc = *C::Instant::FromParts(2026, 1, 1, 10, 0, 0);
    r.EndedUtc = r.StartedUtc + std::chrono::seconds(90);
    r.StoppedEarly = early;
    // Empty records will do, since the line shows just their number.
    for (int i = 0; i < outages; ++i) r.Outages->push_back(C::MonitorOutage{});
    return r;
  };
  // One outage takes the singular, none and two the plural; 90 seconds are shown as 1:30.
  EXPECT_EQ(MonitorLineDetail(result(1, false)), "1:30, 1 outage");
  EXPECT_EQ(MonitorLineDetail(result(2, true)), "1:30 (stopped early), 2 outages");
  EXPECT_EQ(MonitorLineDetail(result(0, false)), "1:30, 0 outages");

  CliOptions o = Base();
  o.Monitor = std::chrono::seconds(90);
  Flow f(o);
  f.monitor = result(1, false);
  f.Run();
  EXPECT_THAT(f.terminal->Out(), HasSubstr("  ! Monitor               1:30, 1 outage\n"));
  // The slot is shared by the whole process, so one left armed would reach into later runs.
  EXPECT_FALSE(App::WatchCancel::Get());
}

TEST(AppFlow, CtrlCDuringTheAnalysisEndsTheFlowWithTheCancellation) {
  CliOptions o = Base();
  o.Yes = true;
  Flow f(o);
  Util::CancelSource run;
  f.fake->OnAnalyse = [&run](C::DiagnosticReport,
                             Util::CancelToken t) -> asio::awaitable<Api::ApiResult<C::DiagnosticReport>> {
    run.Cancel();
    // Throws if the token handed to the analysis follows the run's token, which was cancelled one
    // line earlier.
    t.ThrowIfCancellationRequested();
    // Not reached, but a co_return makes the lambda a coroutine, so the exception rises inside the
    // awaited work as it would in real use.
    co_return Testing::Unreached<C::DiagnosticReport>();
  };
  EXPECT_THROW(f.Run(run.Token()), Util::OperationCancelled);
  EXPECT_EQ(f.fake->Count("share"), 0);
  EXPECT_THAT(f.terminal->Out(), Not(HasSubstr("Summary")));
  EXPECT_TRUE(f.Files(f.program.Path() / "bin").empty());
}

TEST(AppFlow, WatchSlotIsArmedDuringTheWatchAndEmptiedOnTheWayOut) {
  CliOptions o = Base();
  o.Monitor = std::chrono::seconds(60);
  Flow f(o);
  Util::CancelSource run;
  // The watch sees the slot armed, then the run is cancelled under it.
  bool armed = false;
  // The dependencies are built by hand because Flow::Run drops the two tokens this test needs:
  // stop ends the watch, runToken the whole run.
  auto monitor = [&](std::shared_ptr<const Platform::System>, std::chrono::seconds, const CliOptions&, ConsoleUi::Ui&,
                     Util::CancelToken stop, Util::CancelToken runToken) -> asio::awaitable<C::MonitorResult> {
    // Kept in a variable and checked after the run, which also proves that the watch was really
    // started.
    armed = App::WatchCancel::Get() != nullptr && !stop.IsCancellationRequested();
    EXPECT_TRUE(App::WatchCancel::CancelIfArmed());  // the first Ctrl+C ends only the watch
    EXPECT_TRUE(stop.IsCancellationRequested());
    EXPECT_FALSE(runToken.IsCancellationRequested());
    run.Cancel();
    runToken.ThrowIfCancellationRequested();
    co_return C::MonitorResult{};
  };
  ConsoleUi::Ui ui(f.terminal, false, false);
  FlowDeps d;
  d.MakeServices = [&f](const CliOptions&, const std::string&) {
    return std::static_pointer_cast<RunnerServices>(f.fake);
  };
  d.System = f.fake->System();
  d.DescribeOs = [](std::shared_ptr<const Platform::System>, Util::CancelToken) -> asio::awaitable<std::string> {
    co_return "TestOS";
  };
  d.Monitor = monitor;
  d.WriteStdout = [](std::string_view) { return true; };
  d.Places = [&f] { return ReportOutput::Places{f.program.Path(), f.home.Path(), f.temp.Path(), f.cwd.Path()}; };
  EXPECT_THROW(Util::RunSync(RunFlowAsync(o, ui, "1.2.3", run.Token(), d)), Util::OperationCancelled);
  EXPECT_TRUE(armed);
  // The flow left by an exception, so the slot has to be emptied on that path as well as on a
  // normal return.
  EXPECT_FALSE(App::WatchCancel::Get());
  // The watch comes before the interfaces are read, and the cancelled run never got there.
  EXPECT_EQ(f.fake->Count("interfaces"), 0);
}

TEST(AppFlow, AMillionCharacterReferenceIsLeftOutWithANote) {
  CliOptions o = Base();
  o.Yes = true;
  Flow f(o);
  f.fake->OnShare = [](C::DiagnosticReport, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::ShareResponse>> {
    C::ShareResponse s;
    s.Reference = std::string(1000000, 'R');
    // The prefix is 22 characters, which gives the 1000022 in the notes. The PDF line names the
    // same count, without the 4 characters of "/pdf".
    s.Url = "https://zelvra.test/r/" + std::string(1000000, 'u');
    s.DeleteKey = std::string(1000000, 'k');
    s.ExpiresUtc = *C::Instant::FromParts(2027, 1, 5, 10, 0, 0);
    co_return Testing::Answered(s);
  };
  EXPECT_EQ(f.Run(), 0);
  const std::string out = f.terminal->Out();
  EXPECT_THAT(out, HasSubstr("  Your reference:\n\n  (too long to show: 1000000 characters)\n\n"
                             "  Give this reference to your provider, or send them the link:\n"
                             "  (too long to show: 1000022 characters)\n"
                             "  PDF: (too long to show: 1000022 characters)\n"));
  EXPECT_THAT(out, HasSubstr("  delete key (too long to show: 1000000 characters) on the report page."));
  // Nothing of the texts themselves, no part of a link, and no browser for a link not shown.
  EXPECT_THAT(out, Not(HasSubstr("RRRR")));
  EXPECT_THAT(out, Not(HasSubstr("zelvra.test/r/")));
  // Bounds the output as a whole, in case one of the long texts slips in by a way the checks above
  // do not look for.
  EXPECT_LT(out.size(), 10000u);
  EXPECT_TRUE(f.fake->Browser->Opened().empty());

  // The same with --json: the one line on standard error.
  o.Json = true;
  Flow g(o);
  g.fake->OnShare = f.fake->OnShare;
  EXPECT_EQ(g.Run(), 0);
  EXPECT_THAT(g.terminal->Err(),
              HasSubstr("\nUploaded: (too long to show: 1000000 characters) (too long to show: "
                        "1000022 characters) (delete key (too long to show: 1000000 characters))\n"));
}

TEST(AppFlow, ALinkThatReordersTheTerminalIsShownNeutralised) {
  CliOptions o = Base();
  o.Yes = true;
  Flow f(o);
  f.fake->OnShare = [](C::DiagnosticReport, Util::CancelToken) -> asio::awaitable<Api::ApiResult<C::ShareResponse>> {
    C::ShareResponse s;
    // The literal is split because a hex escape takes in every hex digit after it: "\xAE21" would
    // be read as one number. The link below is split for the same reason, as "e" is a hex digit
    // too.
    s.Reference =
        "AB\xE2\x80\xAE"
        "21";
    // Shown raw, U+202E would make the link read as ".../r/exe.elif" backwards.
    s.Url =
        "https://zelvra.test/r/\xE2\x80\xAE"
        "exe.elif";
    s.DeleteKey = "del\xE2\x81\xA6-1";
    co_return Testing::Answered(s);
  };
  EXPECT_EQ(f.Run(), 0);
  const std::string out = f.terminal->Out();
  // These are the UTF-8 bytes of U+202E and U+2066, which change the direction of the text around
  // them.
  for (const char* control : {"\xE2\x80\xAE", "\xE2\x81\xA6"}) EXPECT_EQ(out.find(control), std::string::npos);
  EXPECT_THAT(out, HasSubstr("  https://zelvra.test/r/\xEF\xBF\xBD"
                             "exe.elif\n"));
  // The reference is spaced by character and not by byte, so the replacement stands as one unit
  // between B and 2.
  EXPECT_THAT(out, HasSubstr("A B \xEF\xBF\xBD 2 1"));
  EXPECT_THAT(out, HasSubstr("delete key del\xEF\xBF\xBD-1 on"));
}

TEST(AppFlow, JsonIntoAFailingStandardOutputWarnsAndSavesTheDefaultFile) {
  CliOptions o = Base();
  o.Json = true;
  Flow f(o);
  f.stdoutFails = true;   // as with standard output on /dev/full
  EXPECT_EQ(f.Run(), 0);  // with an analysis, which alone would save no file
  const fs::path saved = f.program.Path() / "bin" / DefaultName;
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_THAT(Flow::Read(saved), HasSubstr("\"findings\""));  // the analysed report
  // With --json the console text goes to standard error, so the warning and the place of the file
  // appear there.
  EXPECT_THAT(f.terminal->Err(), HasSubstr("\n  Could not save the results to a file.\n"
                                           "  The full results are saved in " +
                                           saved.string() + "\n"));
  EXPECT_TRUE(f.terminal->Out().empty());

  // A --out file already holds the report: no second copy, but the warning still.
  o.Out = "mine.json";
  Flow g(o);
  g.stdoutFails = true;
  EXPECT_EQ(g.Run(), 0);
  EXPECT_TRUE(fs::exists(g.cwd.Path() / "mine.json"));
  // The saved place named in the message is then the --out file itself.
  EXPECT_TRUE(g.Files(g.program.Path() / "bin").empty());
  EXPECT_THAT(g.terminal->Err(), HasSubstr("  Could not save the results to a file.\n"
                                           "  The full results are saved in " +
                                           (g.cwd.Path() / "mine.json").string()));
}

TEST(AppFlow, SmallPieces) {
  for (const auto& [url, pdf] : std::vector<std::pair<std::string, std::string>>{
           {"https://x/r/1///", "https://x/r/1/pdf"},
           {"https://x/r/1/", "https://x/r/1/pdf"},
           {"https://x/r/1", "https://x/r/1/pdf"},
           {"", "/pdf"}})  // a reply without a link still gets the fixed suffix
    EXPECT_EQ(PdfLink(url), pdf) << url;
  EXPECT_EQ(FormatExpiry(*C::Instant::FromParts(2027, 3, 9, 23, 30, 0, 0, 120)), "9 March 2027");
  // A default instant means that no date is known and gives empty text instead of a made-up day.
  EXPECT_EQ(FormatExpiry(C::Instant{}), "");
  using Monitoring::MonitorMode;
  using D = std::chrono::duration<double>;
  EXPECT_EQ(MonitorMode::FormatDuration(D(90)), "1:30");
  // Fractions are cut and not rounded: 9.99 seconds stay at 0:09, and 3599.9 do not become an
  // hour.
  EXPECT_EQ(MonitorMode::FormatDuration(D(9.99)), "0:09");
  EXPECT_EQ(MonitorMode::FormatDuration(D(3599.9)), "59:59");
  EXPECT_EQ(MonitorMode::FormatDuration(D(3600)), "1:00:00");
  // Hours appear from 3600 seconds on and are not turned into days.
  EXPECT_EQ(MonitorMode::FormatDuration(D(86400)), "24:00:00");
}

}  // namespace
}  // namespace Halvorn::Client
