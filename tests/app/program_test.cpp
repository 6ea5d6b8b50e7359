/*
 * Checks the program's early exits, Ctrl+C handling and exit codes on two levels. The first tests
 * call the Program functions directly, with string streams and a fake terminal. The process tests
 * spawn the built program and judge it by exit status and by what arrives through pipes. Both
 * levels compare the help output with one fixture file, so a new usage text needs that fixture
 * changed too.
 */
#include "app/program.h"

#include <fcntl.h>
#include <stdlib.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

#include "console/fake_terminal.h"
#include "console/ui.h"
#include "util/cancel.h"
#include "support/skip.h"

namespace Halvorn::Client {
namespace {

// A file that cannot be opened gives an empty string and no error, so a caller that searches for
// absent text must first check that something was read.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ExpectedUsage() { return ReadFile(std::string(ZC_FIXTURES_DIR) + "/app/usage.txt"); }

// The text is cut at the plus sign, so "1.0.2+4f1c2d9" gives "1.0.2". When nothing is left, as
// with "+abc", the three numbers are joined instead, and without numbers the result is "0.0.0".
TEST(ProgramTest, VersionTextCutsBuildMetadataAndFallsBack) {
  EXPECT_EQ(Program::VersionText("1.0.2+4f1c2d9", std::array<int, 3>{9, 9, 9}), "1.0.2");
  EXPECT_EQ(Program::VersionText("2.1.0", std::array<int, 3>{9, 9, 9}), "2.1.0");
  EXPECT_EQ(Program::VersionText("", std::array<int, 3>{1, 4, 7}), "1.4.7");
  EXPECT_EQ(Program::VersionText("+abc", std::array<int, 3>{1, 4, 7}), "1.4.7");
  EXPECT_EQ(Program::VersionText("", std::nullopt), "0.0.0");
  EXPECT_EQ(Program::VersionText(),
            Program::VersionText(Build::VersionString,
                                 std::array<int, 3>{Build::VersionMajor, Build::VersionMinor, Build::VersionPatch}));
}

struct EarlyRow {
  std::string Label;
  CliOptions Options;
  // No value means that there is no early exit and the run goes on.
  std::optional<int> Code;
  std::string Out;
  std::string Err;
};

TEST(ProgramTest, EarlyOutcomes) {
  // All three outcomes are set at once, so this row fixes the order: help comes before version,
  // and version before an error.
  CliOptions help;
  help.Help = true;
  help.Version = true;
  help.Error = "ignored";
  CliOptions version;
  version.Version = true;
  version.Error = "ignored";
  CliOptions error;
  error.Error = "Unknown option '-x'. Try --help.";
  CliOptions hostile;
  // ESC and BEL each become U+FFFD, the bytes EF BF BD. The text between them stays, but a
  // terminal no longer takes it as a command.
  hostile.Error = "Unknown option '\x1b]0;owned\x07'. Try --help.";
  CliOptions run;

  const std::vector<EarlyRow> rows = {
      {"help wins", help, 0, ExpectedUsage(), ""},
      {"version beats error", version, 0, "ZelvraCheck 3.2.1\n", ""},
      {"error", error, 2, "", "Unknown option '-x'. Try --help.\n"},
      {"error without terminal controls", hostile, 2, "",
       "Unknown option '\xEF\xBF\xBD]0;owned\xEF\xBF\xBD'. Try --help.\n"},
      {"run", run, std::nullopt, "", ""},
  };
  for (const EarlyRow& row : rows) {
    SCOPED_TRACE(row.Label);
    std::ostringstream out, err;
    EXPECT_EQ(Program::HandleEarly(row.Options, "3.2.1", out, err), row.Code);
    EXPECT_EQ(out.str(), row.Out);
    EXPECT_EQ(err.str(), row.Err);
  }
}

// The state of the watch's source decides where a press goes: a live watch takes it, while an
// ended or null watch lets it through to the run.
TEST(ProgramTest, CtrlCEndsTheWatchFirstThenTheRun) {
  Util::CancelSource run;
  auto watch = std::make_shared<Util::CancelSource>();
  Program::OnCancelKeyPress(watch, run);
  EXPECT_TRUE(watch->IsCancellationRequested());
  EXPECT_FALSE(run.IsCancellationRequested());
  Program::OnCancelKeyPress(watch, run);  // the watch has ended already: now the run
  EXPECT_TRUE(run.IsCancellationRequested());

  Util::CancelSource plain;
  Program::OnCancelKeyPress(nullptr, plain);
  EXPECT_TRUE(plain.IsCancellationRequested());
  Program::OnCancelKeyPress(nullptr, plain);  // again: no further effect
  EXPECT_TRUE(plain.IsCancellationRequested());
}

// The exit code alone does not tell the cases apart, since cancellation and failure both give 2.
// OperationCancelled counts as a cancellation only if the run's source was cancelled too; any
// other exception stays a failure even after Ctrl+C.
TEST(ProgramTest, ConcludeTurnsTheFlowsEndIntoTheExitCode) {
  using ConsoleUi::Testing::FakeTerminal;
  struct Row {
    std::string Label;
    bool CancelRun;
    std::function<int()> Flow;
    bool Interactive;
    bool Colour;
    int Code;
    std::string Out;
  };
  const std::string failed = "Something went wrong and the check could not finish: ";
  // Control characters are replaced in the exception's text only. The program's own colour codes
  // in the last row must still reach the terminal.
  const std::vector<Row> rows = {
      {"exit code passes through", false, [] { return 1; }, true, false, 1, ""},
      {"cancelled by Ctrl+C", true, []() -> int { throw Util::OperationCancelled(); }, true, false, 2,
       "\nCancelled.\n"},
      {"cancellation without Ctrl+C is a failure", false, []() -> int { throw Util::OperationCancelled(); }, false,
       false, 2, "\n" + failed + "The operation was canceled.\n"},
      {"failure after Ctrl+C is still a failure", true, []() -> int { throw std::runtime_error("disk full"); }, false,
       false, 2, "\n" + failed + "disk full\n"},
      {"failure waits for Enter when interactive", false, []() -> int { throw std::runtime_error("bad\x1b[2Jthing"); },
       true, false, 2, "\n" + failed + "bad\xEF\xBF\xBD[2Jthing\n\nPress Enter to close. "},
      {"failure in colour", false, []() -> int { throw std::logic_error("x"); }, false, true, 2,
       "\n\x1b[31m" + failed + "\x1b[0mx\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.Label);
    auto terminal = std::make_shared<FakeTerminal>();
    // The flag is the reverse of the row's Colour: rows without colour expect output free of
    // escape codes.
    terminal->NoColorSet = !row.Colour;
    // One empty line is ready as the Enter press that the interactive failure waits for.
    terminal->Input = {""};
    ConsoleUi::Ui ui(terminal, false, row.Interactive);
    Util::CancelSource run;
    if (row.CancelRun) run.Cancel();
    EXPECT_EQ(Program::Conclude(ui, run, row.Flow), row.Code);
    EXPECT_EQ(terminal->Out, row.Out);
  }
}

TEST(ProgramTest, UsageTextIsExact) { EXPECT_EQ(std::string(Program::UsageText) + "\n", ExpectedUsage()); }

// Runs the built program as a whole process with a clean environment.
struct ProcessResult {
  // Stays -1 when the spawn fails and is also -1 when a signal ended the process; a real exit
  // status lies between 0 and 255.
  int Exit = -1;
  std::string Out;
  std::string Err;
};

// Spawns the program, drains both outputs until they close and only then collects the exit status.
// Waiting first could hang, because a child with a full pipe cannot finish until someone reads.
ProcessResult RunTool(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env = {}) {
  int outPipe[2], errPipe[2];
  // Close-on-exec keeps the original pipe ends out of the child. The copies that dup2 makes as
  // descriptors 1 and 2 do not carry the flag and stay open.
  EXPECT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With /dev/null as standard input the child reads end of file at once and cannot wait for the
  // terminal the tests run in.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> argvText{program};
  argvText.insert(argvText.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  // The pointers are taken only once argvText is complete, since a later insertion could move the
  // strings and leave them dangling. The same order holds for envText below.
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText = env;
  envText.push_back("PATH=/usr/bin:/bin");
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write ends, or the reads would never see end of file after the
  // child has exited.
  close(outPipe[1]);
  close(errPipe[1]);
  ProcessResult result;
  // posix_spawn returns the error number itself instead of setting errno. ADD_FAILURE is used
  // because the ASSERT macros do not work in a function that returns a value.
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return result;
  }
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.Out, &result.Err};
  int open = 2;
  // The limit is 10 seconds of silence on both pipes, not 10 seconds for the whole run.
  while (open > 0 && poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a closed writer may show as POLLHUP alone, and
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips entries with a negative descriptor, so the finished pipe no longer wakes the
        // loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A pipe is still open here only if the loop ended by timeout or by a poll error.
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int status = 0;
  waitpid(pid, &status, 0);
  result.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

ProcessResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  return RunTool(ZC_PROGRAM_PATH, args, env);
}

TEST(ProgramProcessTest, HelpVersionAndErrors) {
  struct Case {
    std::vector<std::string> Args;
    std::vector<std::string> Env;
    int Exit;
    std::string Out;
    std::string Err;
  };
  const std::string version = "ZelvraCheck " + Program::VersionText() + "\n";
  // Order matters in the third row: --bogus comes first, so the parser must stop there. If it went
  // on and set Help as well, HandleEarly would print the usage text. The bad server variable is an
  // error with --quick but does not get in the way of --help.
  const std::vector<Case> cases = {
      {{"--help"}, {}, 0, ExpectedUsage(), ""},
      {{"/?", "--bogus"}, {}, 0, ExpectedUsage(), ""},
      {{"--bogus", "--help"}, {}, 2, "", "Unknown option '--bogus'. Try --help.\n"},
      {{"--help"}, {"ZELVRACHECK_SERVER=not a url"}, 0, ExpectedUsage(), ""},
      {{"--quick"}, {"ZELVRACHECK_SERVER=not a url"}, 2, "", "ZELVRACHECK_SERVER is not a valid URL.\n"},
      {{"--version"}, {}, 0, version, ""},
      {{"-V"}, {}, 0, version, ""},
      {{"--out"}, {}, 2, "", "--out needs a value.\n"},
      {{"--monitor=1441"}, {}, 2, "", "--monitor: '1441' is not a duration between 10s and 24h (e.g. 30m, 2h).\n"},
      {{"--server", "ftp://x.test"}, {}, 2, "", "--server: 'ftp://x.test' is not a valid URL.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Args.front());
    ProcessResult r = RunProgram(c.Args, c.Env);
    EXPECT_EQ(r.Exit, c.Exit);
    EXPECT_EQ(r.Out, c.Out);
    EXPECT_EQ(r.Err, c.Err);
  }
}

TEST(ProgramProcessTest, ClosedOutputPipeDoesNotKillTheProgram) {
  // Standard output is a pipe whose reader is gone before the program writes its usage text.
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process. The
  // reader is closed before the spawn, so the very first write meets this state.
  close(fds[0]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string path = ZC_PROGRAM_PATH, flag = "--help";
  char* argv[] = {path.data(), flag.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // Only a normal exit is asked for; which code it gives is left open.
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

TEST(ProgramProcessTest, CtrlCDuringARunEndsWithCancelled) {
  ZC_SKIP_UNLESS_ROOT();
  ASSERT_EQ(access("/usr/bin/unshare", X_OK), 0) << "needs /usr/bin/unshare (util-linux)";
  // An interactive run (standard input is a terminal) waits at the websites question, so the
  // press lands in the run whatever the speed of the checks. A real run goes into a network
  // namespace without any route out.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // ptsname returns a pointer into a static buffer, so the name is copied at once.
  std::string terminal = ptsname(master);
  int outPipe[2];
  ASSERT_EQ(pipe2(outPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // O_NOCTTY keeps this from becoming the child's controlling terminal. A Ctrl+C typed into the
  // master would then raise no signal, which is why the test sends SIGINT with kill.
  posix_spawn_file_actions_addopen(&actions, 0, terminal.c_str(), O_RDWR | O_NOCTTY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argvText = {"/usr/bin/unshare",    "--net", "--", ZC_PROGRAM_PATH, "--no-upload", "--server",
                                       "https://127.0.0.1:9/"};
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string path = "PATH=/usr/bin:/bin";
  char* envp[] = {path.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);

  // Wait for the question, then press Ctrl+C (unshare execs the program, so pid is the program).
  std::string out;
  char buffer[4096];
  bool signalled = false;
  pollfd fd{outPipe[0], POLLIN, 0};
  // The prompt may arrive split over several reads, so the search runs over all text so far.
  // Reading goes on after the signal to catch the closing lines, and 20 seconds of silence end the
  // loop.
  while (poll(&fd, 1, 20000) > 0) {
    ssize_t n = read(outPipe[0], buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (!signalled && out.find("Enter to skip):") != std::string::npos) {
      // The prompt can be seen before the program has begun to wait for input; the pause gives it
      // time to get there.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(pid, SIGINT);
      signalled = true;
    }
  }
  close(outPipe[0]);
  int status = 0;
  // If the question never came, the child may still be running, and waitpid would block without
  // this kill.
  if (!signalled) kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The master stays open until the child has ended, because closing it earlier would hang up the
  // terminal the child reads from.
  close(master);
  ASSERT_TRUE(signalled) << out;
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << out;
  EXPECT_EQ(WEXITSTATUS(status), 2);
  // The line break before "Cancelled." is the one Conclude writes, which moves the message off the
  // prompt's line.
  EXPECT_TRUE(out.ends_with("(comma separated, Enter to skip): \nCancelled.\n")) << out;
}

// The early exits must stay cheap: no worker pool (no thread), no TLS context (which would
// read the OpenSSL configuration and certificate paths).
TEST(ProgramProcessTest, HelpAndVersionStartNoThreadsAndNoTls) {
  ASSERT_EQ(access("/usr/bin/strace", X_OK), 0) << "needs strace (scripts/setup installs it)";
  for (std::string flag : {"--help", "--version", "--bogus"}) {
    SCOPED_TRACE(flag);
    char tracePath[] = "/tmp/zc-strace-XXXXXX";
    // mkstemp fills in the X's in place, hence the writable array. The descriptor is not needed,
    // since strace opens the file by its path.
    int fd = mkstemp(tracePath);
    ASSERT_GE(fd, 0);
    close(fd);
    ProcessResult r = [&] {
      // The -f option follows children and threads too, so work started by a helper would also
      // show up in the trace.
      std::vector<std::string> args = {
          "-f", "-qq", "-e", "trace=clone,clone3,fork,vfork,openat,open", "-o", tracePath, ZC_PROGRAM_PATH, flag};
      return RunTool("/usr/bin/strace", args);
    }();
    std::string trace = ReadFile(tracePath);
    unlink(tracePath);
    // The checks below all look for something absent, so an empty trace would pass every one of
    // them.
    ASSERT_FALSE(trace.empty()) << "strace cannot trace here: " << r.Err;
    // Threads and child processes; a sanitizer's own helper thread (CLONE_UNTRACED) is neither.
    EXPECT_EQ(trace.find("CLONE_THREAD"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("CLONE_VFORK"), std::string::npos) << trace;
    // This also matches "vfork(", which ends in the same letters.
    EXPECT_EQ(trace.find("fork("), std::string::npos) << trace;
    EXPECT_EQ(trace.find("openssl.cnf"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("/etc/ssl"), std::string::npos) << trace;
  }
}

}  // namespace
}  // namespace Halvorn::Client
