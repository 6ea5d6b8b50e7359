// Report files: names, places, fallbacks, atomic replacement, private mode and link refusal.
#include "app/report_output.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace Halvorn::Client::ReportOutput {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "zc-report-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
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

TEST(ReportOutput, CandidatesForEachKindOfPlace) {
  Places places{"/opt/zc/bin", "/home/u", "/tmp", "/work/cwd", false};
  EXPECT_EQ(Candidates("r.json", false, places),
            (std::vector<Candidate>{{"/opt/zc/bin/r.json", false}, {"/tmp/r.json", true}}));
  places.ProgramDir = "/Applications/ZelvraCheck.app/Contents/MacOS";
  places.Bundles = false;  // Linux: no bundles, a folder is just a folder
  EXPECT_EQ(Candidates("r.json", false, places),
            (std::vector<Candidate>{{"/Applications/ZelvraCheck.app/Contents/MacOS/r.json", false}, {"/tmp/r.json", true}}));
  places.Bundles = true;  // macOS
  EXPECT_EQ(Candidates("r.json", false, places),
            (std::vector<Candidate>{{"/home/u/Downloads/r.json", false}, {"/tmp/r.json", true}}));
  EXPECT_EQ(Candidates("out/../r.json", true, places), (std::vector<Candidate>{{"/work/cwd/r.json", false}}));
  EXPECT_EQ(Candidates("/tmp/x.json", true, places), (std::vector<Candidate>{{"/tmp/x.json", true}}));
  EXPECT_THROW(Candidates("", true, places), std::invalid_argument);
}

TEST(ReportOutput, ReplacesAnExistingFileAndLeavesNoTemporaryBehind) {
  TempDir dir;
  const fs::path target = dir.Path() / "r.json";
  std::ofstream(target) << "old contents that are longer";
  ASSERT_FALSE(WriteAtomic(target, "{\n  \"a\": 1\n}", false));
  EXPECT_EQ(ReadAll(target), "{\n  \"a\": 1\n}");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.Path()), fs::directory_iterator()), 1);
}

TEST(ReportOutput, SharedFolderFilesAreOwnerOnly) {
  TempDir dir;
  fs::permissions(dir.Path(), fs::perms::all | fs::perms::sticky_bit);  // like /tmp
  const fs::path target = dir.Path() / "r.json";
  ASSERT_FALSE(WriteAtomic(target, "x", false));
  struct stat st{};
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
  EXPECT_EQ(ReadAll(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(ReadAll(target), "report");
}

TEST(ReportOutput, FallsBackToTheNextPlaceAndWarnsOnceWhenAllFail) {
  // Root writes into read-only folders, so the failing places are paths below a file.
  TempDir dir;
  const fs::path notADir = dir.Path() / "file";
  std::ofstream(notADir) << "x";
  int warned = 0;
  auto warn = [&] { ++warned; };

  auto saved = SaveText("text", {{notADir / "r.json", false}, {dir.Path() / "r.json", true}}, warn);
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, dir.Path() / "r.json");
  EXPECT_EQ(warned, 0);

  EXPECT_FALSE(SaveText("text", {{notADir / "a.json", false}, {dir.Path() / "missing" / "b.json", true}}, warn));
  EXPECT_EQ(warned, 1);
}

}  // namespace
}  // namespace Halvorn::Client::ReportOutput
