#include "util/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <optional>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/browser_opener.h"
#include "support/eventually.h"
#include "support/virtual_clock.h"
#include "util/async.h"
#include "util/fake_process_runner.h"
#include "util/process_internal.h"
#include "util/signals.h"
#include "util/text.h"

namespace Halvorn::Client::Util {
namespace {

using namespace std::chrono_literals;

// The default limit of 10 s turns a hung tool into a TimedOut result instead of a test that does
// not end.
std::optional<Proc::Result> Run(std::vector<std::string> args, std::chrono::milliseconds limit = 10s,
                                CancelToken token = {}) {
  return RunSync(Proc::RunAsync("/bin/sh", std::move(args), limit, std::move(token)));
}

std::optional<Proc::Result> Sh(const std::string& script, std::chrono::milliseconds limit = 10s,
                               CancelToken token = {}) {
  return Run({"-c", script}, limit, std::move(token));
}

#ifdef __linux__
// One read of /proc/PID/stat. A process that exits meanwhile gives nothing: it is simply not
// a member any more. The whole file fits one read (about 52 numbers and a 15-byte name).
std::optional<std::string> ReadProcStat(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[4096];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  // Nothing read counts the same as a failed open: the caller skips this pid and goes on with the
  // scan.
  if (n <= 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// Does any live (not zombie) process still belong to this group?
bool GroupHasLiveMember(pid_t pgid) {
  bool found = false;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      // Only the entries that start with a digit are processes; /proc also holds files such as
      // meminfo.
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const auto stat = ReadProcStat(e->d_name);
      if (!stat) continue;
      // The name in parentheses may hold blanks and ')'; the fields follow the last ')'.
      const auto close = stat->rfind(')');
      // A position past the end would make substr throw, so a cut-off line is skipped.
      if (close == std::string::npos || close + 2 > stat->size()) continue;
      // Skips the parenthesis and the blank after it. From "42 (sh) S 1 42 ..." this leaves "S 1
      // 42 ...": state S, parent 1, group 42.
      std::istringstream rest(stat->substr(close + 2));
      char state = 0;
      long ppid = 0, group = 0;
      if (!(rest >> state >> ppid >> group)) continue;
      // A zombie keeps its group id until it is reaped, but it no longer runs, so it does not
      // count as a survivor.
      if (group == pgid && state != 'Z' && state != 'X') found = true;
    }
    ::closedir(d);
  }
  return found;
}
#endif

// A SIGKILL takes effect when the victim is next scheduled; allow it a moment.
bool GroupAlive(pid_t pgid) {
#ifdef __linux__
  // Up to 200 looks 10 ms apart, about two seconds, before the group is reported as alive. A dead
  // group returns at the first look that finds it empty.
  for (int i = 0; i < 200; ++i) {
    if (!GroupHasLiveMember(pgid)) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
#else
  // Signal 0 delivers nothing; it merely asks whether the group has a process that could be
  // signalled.
  return ::kill(-pgid, 0) == 0;
#endif
}

// Leading blanks are skipped and reading stops at the first character that is not a digit. Text
// without a number gives 0, which is why callers assert a group above 1 before they probe it.
pid_t FirstNumber(const std::string& text) { return static_cast<pid_t>(std::atol(text.c_str())); }

// No value means the tool did not start at all, whether the path is missing or the file is not
// executable. A tool that ran and failed has a value with its exit code.
TEST(Process, MissingToolGivesNoValue) {
  auto r = RunSync(Proc::RunAsync("/nonexistent/tool", {}, 5s, {}));
  EXPECT_FALSE(r.has_value());
  auto notExecutable = RunSync(Proc::RunAsync("/etc/hostname", {}, 5s, {}));
  EXPECT_FALSE(notExecutable.has_value());
}

struct ExitCase {
  const char* script;
  int exitCode;
  const char* stdOut;
  const char* stdErr;
};

// Death by a signal is reported as SignalExitBase plus the signal number. The octal 377 byte is
// not valid UTF-8 and comes back as the three-byte replacement character. The expected literal is
// split before the b because b is a hex digit and would be taken into the escape.
TEST(Process, ExitCodesAndOutputs) {
  const ExitCase cases[] = {
      {"echo hello", 0, "hello\n", ""},
      {"echo oops >&2; exit 1", 1, "", "oops\n"},
      {"exit 255", 255, "", ""},
      {"kill -TERM $$", Proc::SignalExitBase + SIGTERM, "", ""},
      {"printf 'a\\377b'", 0,
       "a\xEF\xBF\xBD"
       "b",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto r = Sh(c.script);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ExitCode, c.exitCode);
    EXPECT_EQ(r->StdOut, c.stdOut);
    EXPECT_EQ(r->StdErr, c.stdErr);
    EXPECT_FALSE(r->TimedOut);
    EXPECT_EQ(r->Ok(), c.exitCode == 0);
  }
}

TEST(Process, ResultTextForm) {
  Proc::Result r{1, "out", "err", false};
  EXPECT_EQ(r.ToString(), "Result { ExitCode = 1, StdOut = out, StdErr = err, TimedOut = False, Ok = False }");
}

TEST(Process, ThreeMegabytesOnBothStreams) {
  // Standard error is filled first: the tool would block on it if it were not drained
  // while standard output is still empty.
  auto r = Sh("head -c 3145728 /dev/zero | tr '\\0' e >&2; head -c 3145728 /dev/zero | tr '\\0' o");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Ok());
  // 3145728 is 3 * 1024 * 1024, far beyond what a pipe buffers, so the run can finish only if both
  // streams are read while the tool writes.
  EXPECT_EQ(r->StdOut.size(), 3145728u);
  EXPECT_EQ(r->StdErr.size(), 3145728u);
  EXPECT_EQ(r->StdOut.find_first_not_of('o'), std::string::npos);
  EXPECT_EQ(r->StdErr.find_first_not_of('e'), std::string::npos);
}

// The shell's read fails at once on an empty input. An input left open would keep it waiting until
// the 20 s limit and set TimedOut.
TEST(Process, StandardInputIsAtEndAtOnce) {
  auto r = Sh("if read line; then echo got; else echo eof; fi", 20s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->StdOut, "eof\n");
}

// The script leaves one sleep in the background and one in the foreground, so killing the shell
// alone would leave both running. Output written before the limit is still returned, which is how
// the group id gets here.
TEST(Process, TimeOutKillsTheWholeGroup) {
  auto r = Sh("echo $$; sleep 300 & sleep 301", 300ms);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, -1);
  EXPECT_FALSE(r->Ok());
  pid_t group = FirstNumber(r->StdOut);
  ASSERT_GT(group, 1);
  EXPECT_FALSE(GroupAlive(group)) << "a process of group " << group << " survived";
}

// The token fires after 200 ms, long before the 60 s limit. The run does not throw; it reports
// TimedOut and -1, just as when the limit itself expires.
TEST(Process, CallerCancellationIsHandledLikeTheLimit) {
  CancelSource caller;
  caller.CancelAfter(200ms);
  auto r = Sh("sleep 300", 60s, caller.Token());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, -1);
}

TEST(Process, GrandchildHoldingThePipeDoesNotHangTheRun) {
  // The shell exits at once; its background child keeps standard output open.
  auto r = Sh("echo $$ >&2; sleep 300 2>/dev/null & exit 0", 60s);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->TimedOut);
  EXPECT_EQ(r->ExitCode, 0);
  EXPECT_EQ(r->StdOut, "");  // not read to its end within the grace period
  pid_t group = FirstNumber(r->StdErr);
  ASSERT_GT(group, 1);
  EXPECT_FALSE(GroupAlive(group)) << "the grandchild survived";
}

// No shell stands in between, so quotes, globs and substitutions must arrive as plain text. printf
// repeats its format for each argument, which gives one line apiece and an empty line for the
// empty argument.
TEST(Process, ArgumentsReachTheToolUnchanged) {
  const std::vector<std::string> args = {"a b",  "\"double\"", "'single'", "$HOME", "a;b", "x|y",         "p&q",
                                         "`id`", "$(id)",      "*",        "",      "-n",  "back\\slash", "ünï"};
  std::vector<std::string> argv = {"%s\\n"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = RunSync(Proc::RunAsync("/usr/bin/printf", argv, 10s, {}));
  ASSERT_TRUE(r.has_value());
  std::string expected;
  for (const auto& a : args) expected += a + "\n";
  EXPECT_EQ(r->StdOut, expected);
}

#ifdef __linux__
// The count includes the two dot entries and the descriptor of the open directory itself. They are
// the same in both counts, so comparing two results is still exact.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++n;
    ::closedir(d);
  }
  return n;
}

TEST(Process, FiftyParallelRunsLeakNoDescriptor) {
  ASSERT_TRUE(Sh("true").has_value());  // pools and reactor are up before counting
  std::size_t before = OpenDescriptors();
  std::vector<std::future<std::optional<Proc::Result>>> runs;
  for (int i = 0; i < 50; ++i) {
    std::vector<std::string> args = {"-c", "echo " + std::to_string(i) + "; echo e >&2"};
    runs.push_back(asio::co_spawn(LoopExecutor(), Proc::RunAsync("/bin/sh", args, 20s, {}), asio::use_future));
  }
  for (int i = 0; i < 50; ++i) {
    auto r = runs[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->StdOut, std::to_string(i) + "\n");
    EXPECT_EQ(r->StdErr, "e\n");
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(Process, ToolStartsWithDefaultSignalsAndNothingBlocked) {
  // We ignore SIGPIPE and our worker threads block every signal; neither may reach the tool.
  IgnoreSigpipe();
  auto r = RunSync(Proc::RunAsync("/bin/grep", {"-E", "^Sig(Ign|Blk)", "/proc/self/status"}, 10s, {}));
  ASSERT_TRUE(r.has_value());
  auto lines = SplitLinesDropCr(r->StdOut);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "SigBlk:\t0000000000000000");
  // The mask is hexadecimal and signal n is bit n - 1, so SIGPIPE, 13 on Linux, is bit 12 or
  // 0x1000.
  unsigned long long ignored = std::stoull(std::string(lines[1].substr(lines[1].find('\t') + 1)), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u);
}

TEST(Process, ToolRunsInAProcessGroupOfItsOwn) {
  auto r = Sh("ps -o pgid= -p $$; echo $$");
  ASSERT_TRUE(r.has_value());
  auto lines = r->StdOut;
  pid_t pgid = FirstNumber(lines);
  pid_t pid = FirstNumber(lines.substr(lines.find('\n') + 1));
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, ::getpgrp());
}
#endif

#ifdef __linux__
// The state letter of a process that is still there, or nothing.
std::optional<char> ProcessState(pid_t pid) {
  const auto stat = ReadProcStat(std::to_string(pid).c_str());
  if (!stat) return std::nullopt;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
  return (*stat)[close + 2];
}

// Those still alive (not zombies) after a moment for a SIGKILL to take effect.
std::vector<pid_t> Survivors(std::vector<pid_t> pids) {
  for (int i = 0; i < 200 && !pids.empty(); ++i) {
    std::erase_if(pids, [](pid_t pid) {
      const auto state = ProcessState(pid);
      return !state || *state == 'Z' || *state == 'X';
    });
    if (!pids.empty()) std::this_thread::sleep_for(10ms);
  }
  return pids;
}

bool ProcessAlive(pid_t pid) { return !Survivors({pid}).empty(); }

// A failure for each of `pids` still alive, which is then killed: a failing run leaves nothing.
void ExpectAllEnded(const std::vector<pid_t>& pids, const std::string& what) {
  for (pid_t pid : Survivors(pids)) {
    ADD_FAILURE() << what << " " << pid << " survived";
    ::kill(pid, SIGKILL);
  }
}

// A folder of the test's own, removed with everything in it.
struct Folder {
  std::string path;
  Folder() {
    char name[] = "/tmp/zc-process-tree-XXXXXX";
    if (::mkdtemp(name) != nullptr) path = name;
  }
  ~Folder() {
    if (!path.empty()) std::filesystem::remove_all(path);
  }
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<pid_t> Pids(const std::string& path) {
  std::vector<pid_t> out;
  std::istringstream in(ReadText(path));
  for (long pid; in >> pid;) out.push_back(static_cast<pid_t>(pid));
  return out;
}

// A stand-in tool: it starts one grandchild in a session of its own (out of the tool's group)
// and one plain background grandchild, waits until both have written "PID SESSION" to their
// files, then exits at once ("exit") or waits for the runner's limit ("wait"). Neither
// grandchild holds the tool's pipes, so nothing waits for them but the kill.
constexpr const char* TreeTool = R"sh(#!/bin/sh
d=$1
echo $$ > "$d/tool"
setsid sh -c 'echo $$ $(ps -o sid= -p $$) > "$0/setsid.tmp" && mv "$0/setsid.tmp" "$0/setsid"; exec sleep 601' "$d" \
  </dev/null >/dev/null 2>&1 &
sh -c 'echo $$ $(ps -o sid= -p $$) > "$0/plain.tmp" && mv "$0/plain.tmp" "$0/plain"; exec sleep 602' "$d" \
  </dev/null >/dev/null 2>&1 &
i=0
while [ ! -e "$d/setsid" ] || [ ! -e "$d/plain" ]; do
  i=$((i + 1)); [ $i -gt 1000 ] && exit 9
  sleep 0.01
done
[ "$2" = exit ] && exit 0
sleep 300
)sh";

std::string WriteTool(const Folder& folder, const char* text) {
  const std::string path = folder / "tool.sh";
  std::ofstream(path) << text;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

struct TreeCase {
  const char* name;
  const char* mode;  // what the tool does once its grandchildren run
  std::chrono::milliseconds limit;
  std::optional<std::chrono::milliseconds> cancelAfter;
  bool timedOut;
};

TEST(ProcessTree, NoDescendantOutlivesTheRunEvenOutOfTheGroup) {
  const TreeCase cases[] = {
      {"timed out", "wait", 1500ms, std::nullopt, true},
      // Long enough for the search to look at every process, not only those started since.
      {"timed out after a long run", "wait", 3000ms, std::nullopt, true},
      {"cancelled by the caller", "wait", 60s, 1500ms, true},
      {"exits while its grandchildren live", "exit", 60s, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    ASSERT_FALSE(folder.path.empty());
    const std::string tool = WriteTool(folder, TreeTool);
    CancelSource caller;
    if (c.cancelAfter) caller.CancelAfter(*c.cancelAfter);
    auto r = RunSync(Proc::RunAsync(tool, {folder.path, c.mode}, c.limit, caller.Token()));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->TimedOut, c.timedOut) << *r;
    if (!c.timedOut) {
      EXPECT_EQ(r->ExitCode, 0) << *r;
    }
    const pid_t toolPid = FirstNumber(ReadText(folder / "tool"));
    for (const char* grandchild : {"setsid", "plain"}) {
      SCOPED_TRACE(grandchild);
      const auto ids = Pids(folder / grandchild);
      ASSERT_EQ(ids.size(), 2u) << "the tool did not start it";
      // The test bed itself: one left the tool's session (and so its group), one stayed.
      if (std::string_view(grandchild) == "setsid")
        EXPECT_EQ(ids[1], ids[0]);
      else
        EXPECT_NE(ids[1], ids[0]);
      ExpectAllEnded({ids[0]}, "grandchild of tool " + std::to_string(toolPid));
    }
  }
}

TEST(ProcessTree, ADescendantThatKeepsForkingIsCaughtToo) {
  // Out of the group and, once the tool has exited, no longer below it: it forks all the time
  // the runner is killing, and every child it made must end too.
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string tool = WriteTool(folder, R"sh(#!/bin/sh
d=$1
setsid sh -c 'i=0; while [ $i -lt 300 ]; do sh -c "echo \$\$ >> \"$0/forked\"; exec sleep 600" & i=$((i + 1)); done; wait' \
  "$d" </dev/null >/dev/null 2>&1 &
n=0
while [ "$(wc -l < "$d/forked" 2>/dev/null || echo 0)" -lt 20 ]; do
  n=$((n + 1)); [ $n -gt 1000 ] && exit 9
  sleep 0.01
done
exit 0
)sh");
  auto r = RunSync(Proc::RunAsync(tool, {folder.path}, 60s, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->ExitCode, 0) << *r;
  std::this_thread::sleep_for(200ms);  // a child that was forked as the kill began has written by now
  const auto forked = Pids(folder / "forked");
  ASSERT_GE(forked.size(), 20u);
  ExpectAllEnded(forked, "forked child");
}

TEST(ProcessTree, ADescendantWithAnEmptiedEnvironmentIsFoundBelowTheRunningTool) {
  // No tag and out of the group, but still below the tool when the limit comes.
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string tool = WriteTool(folder, R"sh(#!/bin/sh
d=$1
/usr/bin/env -i /usr/bin/setsid /bin/sh -c 'echo $$ > "$0/bare"; exec /bin/sleep 604' "$d" </dev/null >/dev/null 2>&1 &
sleep 300
)sh");
  auto r = RunSync(Proc::RunAsync(tool, {folder.path}, 1500ms, {}));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  const auto bare = Pids(folder / "bare");
  ASSERT_EQ(bare.size(), 1u);
  ExpectAllEnded(bare, "descendant without the tag");
}

TEST(ProcessRunnerClock, TheLimitRunsOnTheRunnersClock) {
  // A tool that would run for 30 s, limited to 1 s of the runner's virtual clock: real time
  // past the second ends nothing; the clock's second does.
  auto clock = std::make_shared<ZcTest::VirtualClock>();
  auto runner = MakeProcessRunner(clock);
  auto run = asio::co_spawn(LoopExecutor(), runner->RunAsync("/bin/sleep", {"30"}, 1s, {}), asio::use_future);
  EXPECT_EQ(run.wait_for(1500ms), std::future_status::timeout) << "ended on the steady clock";
  clock->Advance(1s);
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  const auto r = run.get();
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
}

TEST(ProcessTree, TheBrowserStartedMeanwhileIsLeftAlone) {
  // The browser is started detached while tools run and time out; it is no part of their trees.
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string opener = folder / "xdg-open";
  std::ofstream(opener) << "#!/bin/sh\necho $$ > \"" << folder.path << "/browser\"\nexec sleep 603\n";
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  const std::string tool = WriteTool(folder, TreeTool);
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (folder.path + ":" + oldPath).c_str(), 1);
  ::setenv("DISPLAY", ":99", 1);
  auto run = asio::co_spawn(LoopExecutor(), Proc::RunAsync(tool, {folder.path, "wait"}, 1500ms, {}), asio::use_future);
  Platform::MakeSystemBrowserOpener(false)->Open("https://example.com/report");
  auto r = run.get();
  ::setenv("PATH", oldPath.c_str(), 1);
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  ExpectAllEnded({Pids(folder / "setsid").at(0)}, "grandchild");
  ASSERT_TRUE(ZcTest::Eventually([&] { return !Pids(folder / "browser").empty(); }));
  const pid_t browser = Pids(folder / "browser").at(0);
  // ProcessAlive waits up to 2 s for a process to die: the browser is still there after it.
  EXPECT_TRUE(ProcessAlive(browser));
  ::kill(browser, SIGKILL);
}

// A tool inherits standard input, output and error only. A descriptor opened elsewhere in the
// process without close-on-exec stays out of it; otherwise a script written while another tool
// started could not be run afterwards ("text file busy"), as long as that tool lives.
TEST(Process, AToolGetsNoDescriptorButItsThree) {
  Folder folder;
  ASSERT_FALSE(folder.path.empty());
  const std::string script = folder / "later.sh";
  const int writing = ::open(script.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);  // no O_CLOEXEC
  ASSERT_GE(writing, 3);
  // The first tool starts while the script is open for writing, and lives on.
  auto holder = asio::co_spawn(LoopExecutor(),
                               Proc::RunAsync("/bin/sh",
                                              {"-c",
                                               "for f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$0/fds.tmp\"; "
                                               "mv \"$0/fds.tmp\" \"$0/fds\"; exec sleep 5",
                                               folder.path},
                                              5s, {}),
                               asio::use_future);
  ASSERT_TRUE(ZcTest::Eventually([&] { return std::filesystem::exists(folder / "fds"); }, 10s));
  const std::string text = "#!/bin/sh\necho ran\n";
  ASSERT_EQ(::write(writing, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writing);
  auto later = RunSync(Proc::RunAsync(script, {}, 10s, {}));
  ASSERT_TRUE(later.has_value()) << "the script could not be started";
  EXPECT_EQ(later->ExitCode, 0) << *later;
  EXPECT_EQ(later->StdOut, "ran\n");
  const std::string open = ReadText(folder / "fds");
  EXPECT_EQ(open.find("later.sh"), std::string::npos) << open;
  Proc::EndAllRuns();
  detail::AcceptStartsAgain();
  holder.get();
}

TEST(ProcessTree, EndingAllRunsKillsEveryTreeAndStartsNoMore) {
  // What a SIGTERM does before the process ends by it.
  Folder first, second;
  ASSERT_FALSE(first.path.empty());
  ASSERT_FALSE(second.path.empty());
  std::vector<std::future<std::optional<Proc::Result>>> runs;
  for (const Folder* f : {&first, &second})
    runs.push_back(asio::co_spawn(LoopExecutor(), Proc::RunAsync(WriteTool(*f, TreeTool), {f->path, "wait"}, 60s, {}),
                                  asio::use_future));
  for (const Folder* f : {&first, &second})
    ASSERT_TRUE(ZcTest::Eventually(
        [&] { return std::filesystem::exists(*f / "setsid") && std::filesystem::exists(*f / "plain"); }, 10s));
  Proc::EndAllRuns();
  struct Restore {
    ~Restore() { detail::AcceptStartsAgain(); }
  } restore;
  EXPECT_FALSE(Sh("true").has_value()) << "a tool started after the end";
  for (std::size_t i = 0; i < runs.size(); ++i) {
    ASSERT_EQ(runs[i].wait_for(10s), std::future_status::ready);
    auto r = runs[i].get();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->ExitCode, Proc::SignalExitBase + SIGKILL);
  }
  for (const Folder* f : {&first, &second})
    for (const char* grandchild : {"setsid", "plain"})
      ExpectAllEnded({Pids(*f / grandchild).at(0)}, grandchild);
}
#endif

TEST(ProcessLines, DeliversLinesAsTheyCome) {
  std::mutex m;
  std::vector<std::string> lines;
  auto r = RunSync(Proc::RunLinesAsync("/bin/sh", {"-c", "printf 'one\\ntwo\\r\\n\\nbad\\377\\nlast'"}, 10s, {},
                                       [&](std::string_view line) {
                                         std::lock_guard lock(m);
                                         lines.emplace_back(line);
                                       }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->Ok());
  EXPECT_EQ(r->StdOut, "");
  // The carriage return is dropped, the blank line is delivered as an empty string, the bad byte
  // is replaced, and the last line arrives although no newline ends it.
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", "", "bad\xEF\xBF\xBD", "last"}));
}

TEST(ProcessLines, CancellationKillsALongRunningTool) {
  CancelSource stop;
  std::vector<std::string> lines;
  // exec replaces the shell, so the printed pid is that of the sleep itself. With no limit set,
  // the Cancel made from inside the line handler is what ends the run.
  auto r = RunSync(Proc::RunLinesAsync("/bin/sh", {"-c", "echo $$; echo started; exec sleep 300"}, std::nullopt,
                                       stop.Token(), [&](std::string_view line) {
                                         lines.emplace_back(line);
                                         if (line == "started") stop.Cancel();
                                       }));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->TimedOut);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "started");
  EXPECT_FALSE(GroupAlive(FirstNumber(lines[0])));
}

// A line of MaxLineBytes + 10 bytes arrives as one full piece and one of ten bytes. The newline
// after it ends the second piece and adds no empty line.
TEST(ProcessLines, OverlongLinesAreSplit) {
  std::vector<std::string> lines;
  std::string script = "head -c " + std::to_string(Proc::MaxLineBytes + 10) + " /dev/zero | tr '\\0' x; echo; echo end";
  auto r = RunSync(Proc::RunLinesAsync("/bin/sh", {"-c", script}, 10s, {},
                                       [&](std::string_view line) { lines.emplace_back(line); }));
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].size(), Proc::MaxLineBytes);
  EXPECT_EQ(lines[1], "xxxxxxxxxx");
  EXPECT_EQ(lines[2], "end");
}

TEST(ProcessLines, MissingToolGivesNoValue) {
  auto r = RunSync(Proc::RunLinesAsync("/nonexistent", {}, std::nullopt, {}, [](std::string_view) {}));
  EXPECT_FALSE(r.has_value());
}

// The watch used where the kernel offers no pidfd: a short poll of the unreaped child.
TEST(ProcessPolling, ExitCodesAndTimeOutWithoutPidfd) {
  detail::UsePollingExitWatch(true);
  // The switch outlives this test, so the destructor puts it back even when an ASSERT leaves the
  // function early.
  struct Restore {
    ~Restore() { detail::UsePollingExitWatch(false); }
  } restore;
  auto ok = Sh("echo hi; exit 3");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ExitCode, 3);
  EXPECT_EQ(ok->StdOut, "hi\n");
  auto slow = Sh("echo $$; sleep 300 & sleep 301", 200ms);
  ASSERT_TRUE(slow.has_value());
  EXPECT_TRUE(slow->TimedOut);
  EXPECT_FALSE(GroupAlive(FirstNumber(slow->StdOut)));
}

TEST(ProcessSeam, FakeRunnerAnswersOnlyWhereItIsHandedIn) {
  auto fake = std::make_shared<Testing::FakeProcessRunner>();
  // One scripted entry answers both the plain and the line-wise call below, since answers are not
  // used up. The arp entry matches whatever arguments are passed.
  fake->AddOutput("/sbin/ping", {"-c", "1", "192.0.2.1"}, "64 bytes from 192.0.2.1\n");
  fake->AddMissing("/usr/sbin/arp");
  std::shared_ptr<ProcessRunner> runner = fake;  // what a check gets as System.Processes
  auto ping = RunSync(runner->RunAsync("/sbin/ping", {"-c", "1", "192.0.2.1"}, 5s, {}));
  ASSERT_TRUE(ping.has_value());
  EXPECT_EQ(ping->StdOut, "64 bytes from 192.0.2.1\n");
  EXPECT_FALSE(RunSync(runner->RunAsync("/usr/sbin/arp", {"-an"}, 5s, {})).has_value());
  std::vector<std::string> lines;
  auto streamed = RunSync(runner->RunLinesAsync("/sbin/ping", {"-c", "1", "192.0.2.1"}, std::nullopt, {},
                                                [&](std::string_view l) { lines.emplace_back(l); }));
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(lines, std::vector<std::string>{"64 bytes from 192.0.2.1"});
  // Two pings and one arp make three; the call that found no tool is recorded too.
  EXPECT_EQ(fake->Calls().size(), 3u);
  // Nothing process-wide changed: the real runner still runs real tools meanwhile.
  EXPECT_TRUE(RunSync(Proc::RunAsync("/bin/sh", {"-c", "true"}, 5s, {})).has_value());
  EXPECT_EQ(fake->Calls().size(), 3u);
}

}  // namespace
}  // namespace Halvorn::Client::Util
