// Report files: names, places, fallbacks, atomic replacement, private mode and link refusal.
#include "app/report_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/skip.h"

namespace Halvorn::Client::ReportOutput {
namespace {

namespace fs = std::filesystem;

// Gives a test a fresh folder of its own and removes it with all its contents at the end of the
// scope. A copy would remove the same folder a second time, so pass it by reference.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zc-report-test-XXXXXX").string();
    // mkdtemp writes the final name into tmpl and returns a pointer to that same buffer; path_
    // takes a copy before tmpl goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The owner's rights are added back first, since a test may have taken them and the removal
    // needs them. The error_code forms keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ReportOutput, DefaultNameUsesLocalTime) {
  ::setenv("TZ", "Asia/Kolkata", 1);  // +05:30 shifts the minutes too
  ::tzset();
  // 2026-12-21T23:45:07Z is 2026-12-22 05:15:07 in India.
  EXPECT_EQ(DefaultReportName(1797896707), "ZelvraCheck-report-20261222-051507.json");
  ::unsetenv("TZ");
  ::tzset();
}

// Candidates come in the order they are to be tried. The first flag marks a path in the temporary
// folder, the second a path that was named explicitly.
TEST(ReportOutput, CandidatesForEachKindOfPlace) {
  Places places{"/opt/zc/bin", "/home/u", "/tmp", "/work/cwd", false};
  EXPECT_EQ(Candidates("r.json", false, places),
            (std::vector<Candidate>{{"/opt/zc/bin/r.json", false}, {"/tmp/r.json", true}}));
  places.ProgramDir = "/Applications/ZelvraCheck.app/Contents/MacOS";
  places.Bundles = false;  // Linux: no bundles, a folder is just a folder
  EXPECT_EQ(
      Candidates("r.json", false, places),
      (std::vector<Candidate>{{"/Applications/ZelvraCheck.app/Contents/MacOS/r.json", false}, {"/tmp/r.json", true}}));
  // With the same program folder as before, the setting alone moves the first place from inside
  // the bundle to Downloads.
  places.Bundles = true;  // macOS
  EXPECT_EQ(Candidates("r.json", false, places),
            (std::vector<Candidate>{{"/home/u/Downloads/r.json", false}, {"/tmp/r.json", true}}));
  // A named path gives a single candidate, so there is no fallback to another folder. It is joined
  // to the working directory and then normalised: /work/cwd/out/../r.json becomes
  // /work/cwd/r.json.
  EXPECT_EQ(Candidates("out/../r.json", true, places), (std::vector<Candidate>{{"/work/cwd/r.json", false, true}}));
  // The named path lies in the temporary folder, so both flags are set.
  EXPECT_EQ(Candidates("/tmp/x.json", true, places), (std::vector<Candidate>{{"/tmp/x.json", true, true}}));
  EXPECT_THROW(Candidates("", true, places), std::invalid_argument);
}

TEST(ReportOutput, ReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
  TempDir dir;
  const fs::path target = dir.Path() / "r.json";
  std::ofstream(target) << "old contents that are longer";
  // The result of WriteAtomic is false on success, so ASSERT_FALSE here means that the write
  // worked. The old text is longer than the new one, so a leftover tail would show in the
  // comparison.
  ASSERT_FALSE(WriteAtomic(target, "{\n  \"a\": 1\n}", false));
  EXPECT_EQ(ReadAll(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(ReportOutput, SharedFolderFilesAreOwnerOnly) {
  TempDir dir;
  fs::permissions(dir.Path(), fs::perms::all | fs::perms::sticky_bit);  // like /tmp
  const fs::path target = dir.Path() / "r.json";
  // The flag is false here, yet the file must be private: the open, sticky folder is enough by
  // itself. The second half shows the reverse, where the flag is enough in a plain folder.
  ASSERT_FALSE(WriteAtomic(target, "x", false));
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir plain;
  ASSERT_FALSE(WriteAtomic(plain.Path() / "p.json", "x", true));
  ASSERT_EQ(::stat((plain.Path() / "p.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(ReportOutput, APlantedLinkIsReplacedNeverFollowed) {
  TempDir dir;
  const fs::path victim = dir.Path() / "victim";
  std::ofstream(victim) << "precious";
  const fs::path target = dir.Path() / "r.json";
  fs::create_symlink(victim, target);
  ASSERT_FALSE(WriteAtomic(target, "report", true));
  // Had the write gone through the link, the victim would now hold "report".
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadAll(target), "report");
}

TEST(ReportOutput, FallsBackToTheNextPlaceAndWarnsOnceWhenAllFail) {
  // Root writes into read-only folders, so the failing places are paths below a file.
  TempDir dir;
  // A path below a regular file fails for every user, because that file cannot act as a folder.
  const fs::path notADir = dir.Path() / "file";
  std::ofstream(notADir) << "x";
  int warned = 0;
  auto warn = [&] { ++warned; };

  // The second place succeeds, so the failure of the first stays silent.
  auto saved = SaveText("text", {{notADir / "r.json", false}, {dir.Path() / "r.json", true}}, warn);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, dir.Path() / "r.json");
  EXPECT_EQ(warned, 0);

  // The missing folder is not created, so both places fail; the warning still comes once, not once
  // for each place.
  EXPECT_FALSE(SaveText("text", {{notADir / "a.json", false}, {dir.Path() / "missing" / "b.json", true}}, warn));
  EXPECT_EQ(warned, 1);
}

// --out names what is already there: it is written as the shell's ">" would, never replaced.
std::optional<fs::path> SaveNamed(const fs::path& path, std::string_view text, int& warned) {
  // Places can stay empty because the tests name full paths, which need no working directory. The
  // caller's counter is not reset, so it adds up over several calls.
  return SaveText(text, Candidates(path.string(), true, Places{}), [&] { ++warned; });
}

TEST(ReportOutput, NamedDeviceNodesAreWrittenThroughNeverReplaced) {
  TempDir dir;
  const fs::path null = dir.Path() / "null";
  const fs::path full = dir.Path() / "full";
  // Device nodes of the test's own: the null and full devices (1:3, 1:7). Needs root.
  ZC_SKIP_UNLESS_ROOT();
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "mknod: " << std::strerror(errno);
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0) << "mknod: " << std::strerror(errno);
  ::chmod(null.c_str(), 0666);  // past the umask
  ::chmod(full.c_str(), 0666);
  // Opening the node first keeps a mount that forbids devices from looking like a failure of the
  // save itself.
  if (int fd = ::open(null.c_str(), O_WRONLY); fd < 0)
    GTEST_FAIL() << "device nodes do not open in " << dir.Path() << " (mounted nodev?)";
  else
    ::close(fd);
  int warned = 0;
  EXPECT_EQ(SaveNamed(null, "report", warned), null);
  EXPECT_EQ(warned, 0);
  // Writing the full device fails (ENOSPC): the save warning, and the device stays.
  EXPECT_FALSE(SaveNamed(full, "report", warned));
  EXPECT_EQ(warned, 1);
  for (const auto& [path, minor] : {std::pair{null, 3u}, std::pair{full, 7u}}) {
    struct stat st {};
    // lstat looks at the entry itself. A device that had been replaced would show up here as a
    // regular file.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << path;
    EXPECT_EQ(st.st_rdev, makedev(1, minor)) << path;
    EXPECT_EQ(st.st_mode & 0777, 0666u) << path;
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 2);
}

TEST(ReportOutput, ANamedFifoIsWrittenThroughAndOneWithoutReaderRefused) {
  TempDir dir;
  const fs::path fifo = dir.Path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int warned = 0;
  // Nobody reads: refused at once with the save warning, never waited on.
  EXPECT_FALSE(SaveNamed(fifo, "report", warned));
  EXPECT_EQ(warned, 1);
  // With a reader the text arrives through the FIFO.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  // O_NONBLOCK lets the reader open the FIFO although no writer is there yet.
  ASSERT_GE(reader, 0);
  // The few bytes fit into the pipe's buffer, so the save can finish before anything is read, and
  // one thread can play both sides.
  EXPECT_EQ(SaveNamed(fifo, "{\"a\": 1}", warned), fifo);
  char buf[64] = {};
  EXPECT_EQ(::read(reader, buf, sizeof buf), 8);
  EXPECT_EQ(std::string(buf), "{\"a\": 1}");
  ::close(reader);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(ReportOutput, ANamedLinkIsFollowedNeverReplaced) {
  TempDir dir;
  fs::create_directory(dir.Path() / "real");
  const fs::path target = dir.Path() / "real" / "r.json";
  std::ofstream(target) << "old";
  ::chmod(target.c_str(), 0640);
  const fs::path link = dir.Path() / "r.json";
  // The link's text is relative and is resolved from the folder that holds the link, not from the
  // working directory.
  fs::create_symlink("real/r.json", link);
  int warned = 0;
  // The saved path is reported as it was named, not as the file the link leads to.
  EXPECT_EQ(SaveNamed(link, "report", warned), link);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), "real/r.json");
  EXPECT_EQ(ReadAll(target), "report");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mode set before the save is still there, as it is when an existing file is rewritten in
  // place.
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A link to nothing yet: the file is made where it points, the link stays.
  const fs::path dangling = dir.Path() / "new.json";
  fs::create_symlink("real/new.json", dangling);
  EXPECT_EQ(SaveNamed(dangling, "fresh", warned), dangling);
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_EQ(ReadAll(dir.Path() / "real" / "new.json"), "fresh");
  EXPECT_EQ(warned, 0);
}

TEST(ReportOutput, ANamedRegularFileKeepsItsMode) {
  TempDir dir;
  for (unsigned mode : {0600u, 0640u, 0604u}) {
    SCOPED_TRACE(mode);
    // to_string writes the mode in decimal, so 0600 gives r384.json. Each mode gets a file of its
    // own.
    const fs::path path = dir.Path() / ("r" + std::to_string(mode) + ".json");
    std::ofstream(path) << "an older and longer report";
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    int warned = 0;
    EXPECT_EQ(SaveNamed(path, "report", warned), path);
    EXPECT_EQ(ReadAll(path), "report");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The wider mask also covers the setuid, setgid and sticky bits, so none of them may appear.
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
  // A named file that does not exist yet gets the usual mode; no temporary file is left.
  int warned = 0;
  EXPECT_EQ(SaveNamed(dir.Path() / "new.json", "report", warned), dir.Path() / "new.json");
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "new.json").c_str(), &st), 0);
  // A new named file in a private folder is readable by others, unlike the owner-only files of the
  // shared folder test.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Three files from the loop and the new one make four; a forgotten temporary file would be a
  // fifth.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 4);
}

TEST(ReportOutput, ANamedFolderIsRefusedWithTheWarning) {
  TempDir dir;
  int warned = 0;
  // The folder is the only candidate, so the save ends here and no file is made inside it under a
  // default name.
  EXPECT_FALSE(SaveNamed(dir.Path(), "report", warned));
  EXPECT_EQ(warned, 1);
  EXPECT_TRUE(fs::is_directory(dir.Path()));
}

}  // namespace
}  // namespace Halvorn::Client::ReportOutput
