// The platform facilities the bundle holds: bounded file reads, the random source, the
// resolver on the offload pool, the folders, the time zone's name and the bundle itself.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/browser_opener.h"
#include "platform/clock.h"
#include "platform/file_reader.h"
#include "platform/process_runner.h"
#include "platform/program_folders.h"
#include "platform/random_source.h"
#include "platform/resolver.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {
namespace {

namespace fs = std::filesystem;

// Owns a fresh folder under the system's temporary one and removes it with everything in it when
// the test ends.
class TempTree {
 public:
  TempTree() {
    // mkdtemp replaces the X's in place, so it needs a writable buffer and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "zc-platform-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
  }
  ~TempTree() {
    // With an error code remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path Write(const std::string& relative, const std::string& text) {
    // The relative path must not start with a slash: joining an absolute path would drop root_ and
    // write outside the tree.
    fs::path p = root_ / relative;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  const fs::path& Root() const { return root_; }

 private:
  fs::path root_;
};

// The reader is given absolute paths and looks them up below its root, so "/etc/hosts" here is the
// tree's file and not the machine's.
TEST(FileReader, ReadsBelowItsRootWithinTheBound) {
  TempTree tree;
  tree.Write("sys/class/net/eth0/mtu", "1500\n");
  tree.Write("etc/hosts", std::string(5000, 'x'));
  auto files = MakeSystemFileReader(tree.Root());
  EXPECT_EQ(files->ReadLine("/sys/class/net/eth0/mtu"), "1500");
  EXPECT_EQ(files->Read("/etc/hosts")->size(), 5000u);
  // A file longer than the bound is cut, not refused: 5000 bytes with a bound of 100 give 100.
  EXPECT_EQ(files->Read("/etc/hosts", 100)->size(), 100u);
  EXPECT_FALSE(files->Read("/sys/class/net/eth1/mtu"));
  EXPECT_FALSE(files->Read("/sys/class/net"));  // a folder is no file
}

TEST(FileReader, RefusesAFifoInsteadOfBlocking) {
  TempTree tree;
  const fs::path fifo = tree.Root() / "fifo";
  // Nothing ever opens this FIFO for writing, so an ordinary blocking open for reading would wait
  // forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(MakeSystemFileReader()->Read(fifo.string()));
}

// The kernel reports size 0 for such files, so a reader that trusted the size would return
// nothing. The bound of 64 is smaller than the text, hence exactly 64 bytes.
TEST(FileReader, ReadsProcFilesWhoseSizeIsZero) {
  auto text = MakeSystemFileReader()->Read("/proc/self/status", 64);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 64u);
  EXPECT_EQ(text->rfind("Name:", 0), 0u);
}

// The checks rest on chance, but with very small odds of a false failure: 200 draws miss one of
// six values with a probability below one in 10^15.
TEST(RandomSource, FillsAndDrawsWithinBounds) {
  auto random = MakeSystemRandom();
  std::vector<std::uint8_t> a(64), b(64);
  random->Fill(a);
  random->Fill(b);
  EXPECT_NE(a, b);
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 200; ++i) {
    const auto v = random->Below(6);
    ASSERT_LT(v, 6u);
    seen.insert(v);
  }
  EXPECT_EQ(seen.size(), 6u);
  // A limit of 0 leaves no value to draw from and gives 0 instead of an error.
  EXPECT_EQ(random->Below(0), 0u);
  EXPECT_EQ(random->Below(1), 0u);
}

TEST(Resolver, LiteralsAndLocalNamesOfOneFamily) {
  auto resolver = MakeSystemResolver();
  auto v4 = Util::RunSync(resolver->ResolveAsync("127.0.0.1", 4, {}));
  ASSERT_EQ(v4.Addresses.size(), 1u);
  EXPECT_EQ(v4.Addresses.front().to_string(), "127.0.0.1");
  EXPECT_FALSE(v4.Failure);
  // An IPv4 literal asked for as IPv6 is reported through Failure with an empty list, not thrown.
  const auto wrongFamily = Util::RunSync(resolver->ResolveAsync("127.0.0.1", 6, {}));
  EXPECT_TRUE(wrongFamily.Addresses.empty());
  EXPECT_TRUE(wrongFamily.Failure);
  auto v6 = Util::RunSync(resolver->ResolveAsync("::1", 6, {}));
  ASSERT_EQ(v6.Addresses.size(), 1u);
  EXPECT_TRUE(v6.Addresses.front().is_v6());
  // A failure carries a code the checks can name (no such name, or no answer where there is
  // no network).
  const auto missing = Util::RunSync(resolver->ResolveAsync("no such name.invalid", 4, {}));
  EXPECT_TRUE(missing.Addresses.empty());
  ASSERT_TRUE(missing.Failure);
  EXPECT_TRUE(missing.Failure->Code);
  Util::CancelSource cancelled;
  // Cancelled before the call starts: even a literal, which needs no lookup, must end in the
  // exception and not in an address.
  cancelled.Cancel();
  EXPECT_THROW(Util::RunSync(resolver->ResolveAsync("127.0.0.1", 4, cancelled.Token())), Util::OperationCancelled);
}

TEST(ProgramFolders, TheExecutablesFolderAndNoBundlesHere) {
  auto folders = MakeSystemFolderLocator()->Locate();
  std::error_code ec;
  EXPECT_EQ(folders.ProgramDir, fs::read_symlink("/proc/self/exe", ec).parent_path());
  EXPECT_FALSE(folders.TempDir.empty());
  EXPECT_FALSE(folders.Bundles);
}

// The sources are tried in order: the TZ value, the link's target, the file's text, then "UTC". A
// leading colon is dropped and a path is cut after "zoneinfo/", so
// "/usr/share/zoneinfo/Asia/Tokyo" becomes "Asia/Tokyo". An empty TZ counts as unset, and
// "/etc/other" names no zone, so that row falls through to the file, whose blanks are trimmed.
TEST(Clock, TimeZoneNameTable) {
  struct Case {
    const char* tz;
    std::string link, file, want;
  };
  for (const Case& c : std::vector<Case>{
           {":Europe/Berlin", "", "", "Europe/Berlin"},
           {"/usr/share/zoneinfo/Asia/Tokyo", "", "", "Asia/Tokyo"},
           {"", "/usr/share/zoneinfo/America/New_York", "Etc/UTC\n", "America/New_York"},
           {nullptr, "/var/db/timezone/zoneinfo/Europe/Paris", "", "Europe/Paris"},
           {nullptr, "/etc/other", "  Europe/Oslo \n", "Europe/Oslo"},
           {nullptr, "", "", "UTC"},
       }) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TimeZoneNameFrom(c.tz, c.link, c.file), c.want);
  }
  EXPECT_FALSE(MakeSystemClock()->TimeZoneName().empty());
}

TEST(System, TheBundleHoldsEveryFacilityItOwns) {
  auto system = MakeSystem();
  EXPECT_FALSE(system->IsMacos());
  EXPECT_TRUE(system->Processes && system->Time && system->Random && system->Files && system->Lookup &&
              system->Browser && system->Folders);
  // The real runner behind System.Processes.
  auto r = Util::RunSync(system->Processes->RunAsync("/bin/sh", {"-c", "echo hi"}, std::chrono::seconds(5), {}));
  // The result can be empty, so it is asserted before its output is read; the output keeps its
  // trailing newline.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->StdOut, "hi\n");
}

}  // namespace
}  // namespace Halvorn::Client::Platform
