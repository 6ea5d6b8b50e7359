// The operating-system description as each branch reads it (os-release through the Linux
// description's root, sw_vers through the process runner), on its way into the user agent.
#include <gtest/gtest.h>

#include "api/check_api.h"
#include "api/header_values.h"
#include "collectors/fake_platform.h"
#include "collectors/local_settings.h"
#include "platform/linux_sources.h"
#include "platform/linux_tree.h"
#include "platform/os_description.h"
#include "util/text.h"

namespace {

using namespace ZcFake;
using namespace Halvorn::Client::Collectors;
namespace Api = Halvorn::Client::Api;

// An odd name in os-release or sw_vers stays the report's description as it is, and still makes
// a user agent that the check-server client takes. "@" stands for the architecture.
TEST(DeviceCollector, OddOsTextsStillMakeAUserAgent) {
  struct Row {
    std::string name;
    bool mac;
    std::string text;  // os-release on Linux, sw_vers' output on macOS
    std::string expected;
  };
  const std::string deep = std::string(20, '(') + "x" + std::string(20, ')');
  const std::vector<Row> rows{
      {"LinuxUnclosed", false, "PRETTY_NAME=\"Linux (custom\"\n", "Linux (custom (@)"},
      {"LinuxStrayClose", false, "PRETTY_NAME=\"Linux) x\"\n", "Linux) x (@)"},
      {"LinuxDeep", false, "PRETTY_NAME=\"" + deep + "\"\n", deep.substr(0, deep.size() - 1) + ", @)"},
      {"LinuxBackslashNonAscii", false, "PRETTY_NAME='C:\\OS \xc3\xa9'\n", "C:\\OS \xc3\xa9 (@)"},
      {"MacUnclosed", true, "ProductName: macOS (custom\nProductVersion: 14.5) x\nBuildVersion: 23F79\\\n",
       "macOS (custom 14.5) x (23F79\\, @)"},
      {"MacControls", true, "ProductName: mac\x1b[2JOS\nProductVersion: 14.5\x07\n", "mac\x1b[2JOS 14.5\x07 (@)"},
  };
  for (const auto& r : rows) {
    ZcTest::LinuxTree tree;
    tree.Write("/etc/os-release", r.text);
    auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
    runner->AddOutput("/usr/bin/sw_vers", {}, r.text);
    auto system = r.mac ? MacSystem(runner) : LinuxSystem();
    if (r.mac)
      system->Description = std::make_shared<P::UnameOsDescription>();
    else
      system->Description = P::MakeLinuxOsDescription(tree.Root());
    std::string expected = r.expected;
    expected.replace(expected.rfind('@'), 1, U::AsciiLower(system->Description->Architecture()));

    const std::string os = Await(DeviceCollector::DescribeOsAsync(system, {}));
    EXPECT_EQ(os, expected) << r.name;
    const std::string agent = Api::MakeUserAgent("1.2.3", os);
    EXPECT_TRUE(Api::IsProductList(agent)) << r.name << ": " << agent;
    EXPECT_NO_THROW(Api::CheckApi(Api::ServerSet{}, agent, std::make_shared<Api::FamilyPolicy>())) << r.name;
  }
}

}  // namespace
