// A whole run of the real checks whose every lookup goes to the platform bundle's resolver:
// the check server's names and the website exist only in a fake resolver, so the sessions,
// the DNS check's system lookups, the website check and the ping targets can only have their
// addresses from it. Runs under tests/e2e/zc-netns-run with the fake check server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/check_api.h"
#include "api/happy_eyeballs.h"
#include "app/option_servers.h"
#include "app/runner.h"
#include "app/runner_services.h"
#include "app/test_terminal.h"
#include "collectors/fake_platform.h"
#include "collectors/target_list.h"
#include "console/ui.h"
#include "e2e/fake_server.h"
#include "platform/system.h"
#include "util/async.h"

namespace Halvorn::Client {
namespace {

namespace C = Contracts;
using ::testing::Contains;
using ::testing::IsSupersetOf;

TEST(FakeLookups, EveryLookupOfTheRunGoesThroughTheBundle) {
  ASSERT_TRUE(ZcE2e::Available()) << "run under tests/e2e/zc-netns-run";
  // Names the namespace's /etc/hosts does not know (the test certificates cover *.zelvra.test).
  auto resolver = std::make_shared<ZcFake::Resolver>();
  resolver->Names = {{"faked.zelvra.test", {"127.0.0.1", "::1"}},
                     {"faked4.zelvra.test", {"127.0.0.1"}},
                     {"faked6.zelvra.test", {"::1"}},
                     {"site.zelvra.test", {"127.0.0.9"}}};
  auto system = std::make_shared<Platform::System>(*Platform::MakeSystem());
  system->Lookup = resolver;

  CliOptions options;
  options.Server = *Util::ParseOptionUrl("https://faked.zelvra.test:8445");
  options.Server4 = *Util::ParseOptionUrl("https://faked4.zelvra.test:8445");
  options.Server6 = *Util::ParseOptionUrl("https://faked6.zelvra.test:8445");
  options.DnsZone = ZcE2e::DnsZone();
  options.Sites = {"site.zelvra.test"};
  options.SitesGiven = true;
  options.Quick = true;
  const std::string agent = "ZelvraCheck/1.2.3 (Linux 6.1 x86_64)";

  auto policy = std::make_shared<Api::FamilyPolicy>(true, true);
  Api::ConnectHook connect = [policy, lookup = system->Lookup](std::string host, std::uint16_t port,
                                                               Util::CancelToken cancel) {
    return Api::HappyEyeballs::ConnectStreamAsync(std::move(host), port, *policy, std::move(cancel), lookup);
  };
  auto api = std::make_shared<Api::CheckApi>(CheckServersOf(options), agent, policy, 1.0, std::move(connect));
  auto terminal = std::make_shared<Testing::TestTerminal>();
  ConsoleUi::Ui ui(terminal, false, false);
  Runner runner(options, ui, MakeCollectorServices(api, policy, system), agent);
  Util::RunSync(runner.RunAsync({}));

  // The connector and the runner's server lookups: sessions on names only the fake knows.
  EXPECT_TRUE(runner.MainSession.has_value());
  EXPECT_TRUE(runner.V4Session.has_value());
  EXPECT_THAT(resolver->Lookups(), IsSupersetOf({"faked.zelvra.test/6", "faked.zelvra.test/4",
                                                 "faked4.zelvra.test/4", "site.zelvra.test/4"}));
  const C::ClientObservations& client = *runner.Report.Client;
  // The IPv4 server is a ping target because the runner resolved it through the fake.
  bool serverPinged = false;
  for (const C::PingResult& p : C::Present(client.Pings))
    serverPinged = serverPinged || (p.Label == Collectors::TargetLabel::Server && p.IpVersion == 4);
  EXPECT_TRUE(serverPinged);
  // The DNS check's system lookups: the faked address, and the fake's "no such name" as the
  // check names it.
  bool siteA = false, unknownName = false;
  for (const C::DnsLookupResult& l : C::Present(client.DnsLookups)) {
    if (l.Server != "system") continue;
    if (l.Name == "site.zelvra.test" && l.Type == "A") {
      siteA = true;
      EXPECT_EQ(l.Rcode, "NOERROR");
      std::vector<std::string> answers;
      for (const std::string& a : C::Present(l.Answers)) answers.push_back(a);
      EXPECT_THAT(answers, Contains("127.0.0.9"));
    } else if (l.Name != "site.zelvra.test") {
      unknownName = true;
      EXPECT_EQ(l.Rcode, "NXDOMAIN") << *l.Name;
    }
  }
  EXPECT_TRUE(siteA);
  EXPECT_TRUE(unknownName);
  // The website check tried the faked address.
  std::vector<std::string> siteAddresses;
  for (const C::SiteCheck& site : C::Present(client.Sites))
    for (const std::string& a : C::Present(site.Addresses)) siteAddresses.push_back(*site.Host + " " + a);
  EXPECT_THAT(siteAddresses, Contains("site.zelvra.test 127.0.0.9"));
}

}  // namespace
}  // namespace Halvorn::Client
