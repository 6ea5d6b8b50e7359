/*
 * Checks which links may be opened, which command each platform uses and how the opener starts it.
 * IsOpenableUrl and BrowserCommand are called directly, while the opener is observed in two ways:
 * through a script named xdg-open that records what it was given, and through a launcher callback
 * that collects commands instead of starting them. The script tests change environment variables
 * shared by the whole process, so their fixture saves the old values before a test and puts them
 * back after it.
 */
#include "platform/browser_opener.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace Halvorn::Client::Platform {
namespace {

TEST(BrowserOpenerTest, RefusesAnythingButAbsoluteHttpUrls) {
  for (std::string_view url : {"", "-https://x.test/", "--help", "file:///etc/passwd", "javascript:alert(1)",
                               "ftp://x.test/", "x.test/report", "/r/ABCD", "https://", "https://a b.test/",
                               "https://x.test/\n--flag", "https://x.test/\x1b[2J", "smb://x.test/share"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(IsOpenableUrl(url));
    // Both calls say a display is present, so only the link itself can be the reason for having no
    // command.
    EXPECT_FALSE(BrowserCommand(url, true, true));
    EXPECT_FALSE(BrowserCommand(url, false, true));
  }
}

TEST(BrowserOpenerTest, CommandPerPlatform) {
  // The port, the query and the shell characters must all come through unchanged in one element of
  // the command.
  const std::string url = "https://check.test:8445/r/ABCD?x=1&y=$(id);`id`";
  EXPECT_EQ(BrowserCommand(url, true, false), (std::vector<std::string>{"/usr/bin/open", url}));
  EXPECT_EQ(BrowserCommand(url, false, true), (std::vector<std::string>{"xdg-open", url}));
  EXPECT_FALSE(BrowserCommand(url, false, false));
  // The scheme is matched without regard to case, and the link is passed on as written, not
  // lowercased.
  EXPECT_EQ(BrowserCommand("HTTP://x.test", false, true), (std::vector<std::string>{"xdg-open", "HTTP://x.test"}));
}

#ifndef __APPLE__
// Puts a stand-in xdg-open on PATH that records its arguments, one per line.
class FakeXdgOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zc-browser-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    record_ = dir_ / "args.txt";
    // The script writes args.tmp and renames it to args.txt at the end, so a poll that finds the
    // record finds it whole.
    std::ofstream script(dir_ / "xdg-open");
    // What it has open goes to fds.txt before the arguments are recorded.
    script << "#!/bin/sh\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > " << (dir_ / "fds.txt").string()
           << "\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << (dir_ / "args.tmp").string() << "\nmv "
           << (dir_ / "args.tmp").string() << " " << record_.string() << "\n";
    // Linux can refuse to execute a file that is still open for writing, so the script is closed
    // before any test runs it.
    script.close();
    chmod((dir_ / "xdg-open").c_str(), 0755);
    Save("PATH");
    Save("DISPLAY");
    Save("WAYLAND_DISPLAY");
    // The script's folder comes first to win over an installed xdg-open; the system folders stay
    // because the script needs readlink and mv.
    setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    std::filesystem::remove_all(dir_);
  }
  void Save(const std::string& name) {
    // The value is copied because a later setenv may invalidate the pointer; nullopt keeps "unset"
    // apart from "empty" for TearDown.
    const char* v = std::getenv(name.c_str());
    saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  // The record is written by another process, hence the polling: 200 rounds of 10 ms, about two
  // seconds, then nullopt instead of a hang.
  std::optional<std::string> WaitForRecord() {
    for (int i = 0; i < 200; ++i) {
      if (std::filesystem::exists(record_)) {
        std::ifstream in(record_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
  }
  std::filesystem::path dir_, record_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(FakeXdgOpen, PassesTheLinkAsOneArgumentWithoutAShell) {
  setenv("DISPLAY", ":99", 1);
  const std::string url = "https://check.test/r/AB12?a=1&b=$(touch%20x);`id`|cat";
  MakeSystemBrowserOpener(false)->Open(url);
  EXPECT_EQ(WaitForRecord(), url + "\n");
}

// The browser outlives us and gets none of our descriptors, not even one opened without
// close-on-exec.
TEST_F(FakeXdgOpen, TheBrowserGetsNoDescriptorOfOurs) {
  setenv("DISPLAY", ":99", 1);
  const std::string ours = (dir_ / "ours.txt").string();
  const int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 3);
  MakeSystemBrowserOpener(false)->Open("https://check.test/r/AB12");
  // The record appears after fds.txt is finished, so waiting for it makes the list complete. The
  // descriptor stays open until then, or it could be missing from the list for the wrong reason.
  const auto record = WaitForRecord();
  ::close(fd);
  ASSERT_TRUE(record.has_value());
  std::ifstream in(dir_ / "fds.txt");
  std::stringstream open;
  open << in.rdbuf();
  EXPECT_EQ(open.str().find("ours.txt"), std::string::npos) << open.str();
  // An empty list would pass the check above; finding /dev/null shows that the script did list its
  // descriptors.
  EXPECT_NE(open.str().find("/dev/null"), std::string::npos) << open.str();
}

// The launcher records each decision as it is made, so "nothing started" is checked at once.
TEST_F(FakeXdgOpen, StartsNothingWithoutADisplayOrForARefusedLink) {
  std::vector<std::vector<std::string>> launched;
  auto opener =
      MakeSystemBrowserOpener(false, [&launched](const std::vector<std::string>& c) { launched.push_back(c); });
  unsetenv("DISPLAY");
  opener->Open("https://check.test/r/AB12");
  setenv("DISPLAY", ":99", 1);
  opener->Open("--help");
  opener->Open("file:///etc/passwd");
  EXPECT_TRUE(launched.empty());
  // With a display, a good link is launched: the recorder sees what a real start would be.
  opener->Open("https://check.test/r/AB12");
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"xdg-open", "https://check.test/r/AB12"}}));
}
#endif

// The platform is an argument, so the macOS choice is tested on any system. The single entry also
// shows that "--help" launched nothing.
TEST(BrowserOpenerTest, MacosOpensWithoutADisplay) {
  std::vector<std::vector<std::string>> launched;
  auto opener =
      MakeSystemBrowserOpener(true, [&launched](const std::vector<std::string>& c) { launched.push_back(c); });
  opener->Open("--help");
  opener->Open("https://check.test/r/AB12");
  EXPECT_EQ(launched, (std::vector<std::vector<std::string>>{{"/usr/bin/open", "https://check.test/r/AB12"}}));
}

}  // namespace
}  // namespace Halvorn::Client::Platform
