// The UPnP check on a small LAN made by upnp_lan.sh: this namespace is the computer, a child
// namespace the router, with our own fault peer or Debian's miniupnpd in it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "collectors/upnp_collector.h"
#include "contract/json.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {
namespace {

// Runs the UPnP collector over a hand-built interface scan and compares the router details it
// returns with the requests the fake peer logged. The order within a test matters: SetPeer chooses
// the behaviour, PeerLog notes how long the log already is, Collect runs the check to its end, and
// Count looks only at what was added since. Settings and log are files whose paths come from the
// environment, and Env turns an unset variable into empty text so that it can be compared
// directly. The miniupnpd test shares the scan and Collect but not the settings or the log.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Describes one primary Ethernet interface that is up, with its router at 192.168.77.1. Tests
// change just the part they are about: the address list, or the Primary flag.
InterfaceScan LanScan(std::vector<std::string> addresses = {"192.168.77.2/24", "fe80::1/64"}) {
  InterfaceScan scan;
  Contracts::NetworkInterfaceInfo lan;
  lan.Name = "lan0";
  lan.Type = "ethernet";
  lan.Up = true;
  lan.Primary = true;
  lan.Addresses.emplace();
  for (auto& a : addresses) lan.Addresses->push_back(a);
  lan.Gateways->push_back("192.168.77.1");
  scan.Interfaces.push_back(lan);
  // The gateway again, here as a parsed address. GatewayLocationGoesFirstAmongFourRouters expects
  // the description to be fetched from this host.
  scan.GatewayAddresses.push_back(asio::ip::make_address("192.168.77.1"));
  return scan;
}

std::optional<Contracts::UpnpRouterInfo> Collect(InterfaceScan scan) {
  return Util::RunSync(UpnpCollector::CollectAsync(Platform::MakeSystem(), std::move(scan), {}));
}

void SetPeer(const std::string& json) {
  const std::string path = Env("ZC_UPNP_FAULTS");
  {
    // The inner block closes the stream, and so flushes it, before the rename; otherwise a
    // half-written file could be moved into place.
    std::ofstream out(path + ".tmp", std::ios::trunc);
    out << json;
  }
  // Renaming within one directory replaces the target in a single step, so the peer reads either
  // the old settings or the new ones, never a mixture.
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// The peer's log since the test began, as parsed JSON lines.
struct PeerLog {
  // Taken at construction, so a PeerLog must exist before Collect runs. With 40 lines already
  // logged, mark is 40 and Since begins at index 40, the first new line.
  std::size_t mark = Lines().size();
  static std::vector<std::string> Lines() {
    // The file is read afresh on each call; one that cannot be opened gives an empty list.
    std::ifstream in(Env("ZC_UPNP_LOG"));
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  std::vector<Contracts::JsonValue> Since() const {
    auto lines = Lines();
    std::vector<Contracts::JsonValue> out;
    for (std::size_t i = mark; i < lines.size(); ++i) out.push_back(Contracts::ParseJson(lines[i]));
    return out;
  }
  // Without a key this counts all entries of the event. With one, an entry lacking that key is
  // left out, and the value is compared as text.
  int Count(std::string_view event, std::string_view key = {}, std::string_view value = {}) const {
    int n = 0;
    for (const auto& e : Since()) {
      const auto* ev = e.Find("event");
      if (!ev || ev->AsString() != event) continue;
      if (!key.empty()) {
        const auto* v = e.Find(key);
        if (!v || v->AsString() != value) continue;
      }
      ++n;
    }
    return n;
  }
};

class UpnpFake : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Env("ZC_UPNP_PEER") != "fake") GTEST_FAIL() << "run by upnp_lan.sh fake (ctest does)";
  }
  void TearDown() override {
    // TearDown runs even when SetUp has failed; the check keeps it from writing a settings file
    // outside the fake peer's environment.
    if (Env("ZC_UPNP_PEER") == "fake") SetPeer("");
  }
};

// Calls no SetPeer, so it sees the peer's default behaviour and depends on the TearDown before it.
TEST_F(UpnpFake, FullRouterFillsEveryField) {
  PeerLog log;
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->Manufacturer, "Zelvra Test Labs");
  EXPECT_EQ(info->ModelName, "TG-1");
  EXPECT_EQ(info->ModelNumber, "1.0");
  EXPECT_EQ(info->Firmware, "7.29");
  EXPECT_EQ(info->WanAddress, "84.17.0.2");
  EXPECT_EQ(info->ConnectionStatus, "Connected");
  EXPECT_EQ(info->WanUptimeSeconds, 86400);
  EXPECT_EQ(info->ConnectionType, "IP_Routed");
  EXPECT_EQ(info->AccessType, "DSL");
  EXPECT_EQ(info->Layer1UpstreamBps, 40000000);
  EXPECT_EQ(info->Layer1DownstreamBps, 250000000);
  ASSERT_TRUE(info->Dsl.has_value());
  EXPECT_EQ(info->Dsl->Status, "Up");
  // The same rate as Layer1DownstreamBps in another unit: 250000 kbit/s is 250000000 bit/s.
  EXPECT_EQ(info->Dsl->DownstreamCurrentKbps, 250000);
  EXPECT_EQ(info->Dsl->DownstreamSnrDb, 9.5);
  // Both search targets went out; five actions, one request each.
  EXPECT_EQ(log.Count("ssdp"), 2);
  // Five actions and one description make six requests, the total that later tests count by host.
  EXPECT_EQ(log.Count("http", "method", "POST"), 5);
  EXPECT_EQ(log.Count("http", "method", "GET"), 1);
}

TEST_F(UpnpFake, PppOnlyRouterUsesThePppServiceAndSendsNoGetInfo) {
  SetPeer(R"({"mode":"ppp"})");
  PeerLog log;
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->WanAddress, "84.17.0.2");
  EXPECT_EQ(info->ConnectionStatus, "Connected");
  EXPECT_FALSE(info->Dsl.has_value());
  EXPECT_EQ(log.Count("http", "action", "GetInfo"), 0);
  // Counts by path over all new entries: three of the actions must go to the PPP service's control
  // address.
  int ppp = 0;
  for (const auto& e : log.Since()) {
    const auto* path = e.Find("path");
    if (path && path->AsString() == "/ctl/ppp") ++ppp;
  }
  EXPECT_EQ(ppp, 3);
}

TEST_F(UpnpFake, NoDslServiceLeavesDslAbsent) {
  SetPeer(R"({"mode":"no-dsl"})");
  PeerLog log;
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  EXPECT_FALSE(info->Dsl.has_value());
  // The access type does not depend on the DSL service: it is still filled in when the Dsl block
  // is absent.
  EXPECT_EQ(info->AccessType, "DSL");
  EXPECT_EQ(log.Count("http", "action", "GetInfo"), 0);
  // The full router's five actions less GetInfo, which is not sent without a DSL service.
  EXPECT_EQ(log.Count("http", "method", "POST"), 4);
}

TEST_F(UpnpFake, OneFailingActionLeavesOnlyItsValuesOut) {
  SetPeer(R"({"fail":"GetStatusInfo"})");
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  // Status and uptime both come from GetStatusInfo, so they go missing together, while the values
  // of the other actions stay.
  EXPECT_FALSE(info->ConnectionStatus.has_value());
  EXPECT_FALSE(info->WanUptimeSeconds.has_value());
  EXPECT_EQ(info->WanAddress, "84.17.0.2");
  EXPECT_EQ(info->ConnectionType, "IP_Routed");
  EXPECT_TRUE(info->Dsl.has_value());
}

TEST_F(UpnpFake, TwoRepliesWithOneLocationFetchItOnce) {
  SetPeer(R"({"replies":"dup"})");
  PeerLog log;
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(log.Count("http", "method", "GET"), 1);
}

TEST_F(UpnpFake, ForeignLocationIsNeverFetched) {
  SetPeer(R"({"replies":"foreign"})");
  PeerLog log;
  EXPECT_FALSE(Collect(LanScan()).has_value());
  // Counts without a method, so neither a description request nor an action may reach the peer.
  EXPECT_EQ(log.Count("http"), 0);
}

TEST_F(UpnpFake, GatewayLocationGoesFirstAmongFourRouters) {
  SetPeer(R"({"replies":"four"})");
  PeerLog log;
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  // The gateway's reply came last, yet it was the one fetched, and the only one.
  EXPECT_EQ(log.Count("http", "method", "GET"), 1);
  EXPECT_EQ(log.Count("http", "host", "192.168.77.1"), 6);
}

TEST_F(UpnpFake, OversizedDescriptionIsSkippedForTheNextLocation) {
  SetPeer(R"({"mode":"big"})");
  PeerLog log;
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->ModelName, "TG-1");
  // One fetch for the oversized description and one for the next location, which then supplies all
  // the values.
  EXPECT_EQ(log.Count("http", "method", "GET"), 2);
  EXPECT_EQ(log.Count("http", "host", "192.168.77.3"), 6);  // its description and the five actions
}

TEST_F(UpnpFake, DescriptionWithDoctypeIsNotUsed) {
  SetPeer(R"({"mode":"doctype"})");
  PeerLog log;
  EXPECT_FALSE(Collect(LanScan()).has_value());
  // The description is turned down before any action is sent, so no partly filled result comes
  // back.
  EXPECT_EQ(log.Count("http", "method", "POST"), 0);
}

TEST_F(UpnpFake, Ipv6OnlyComputerSendsNothing) {
  PeerLog log;
  // The gateway in the scan is still an IPv4 address; what stops the search is that the computer
  // has none of its own.
  EXPECT_FALSE(Collect(LanScan({"fd00:77::2/64", "fe80::2/64"})).has_value());
  EXPECT_EQ(log.Count("ssdp"), 0);
}

TEST_F(UpnpFake, NoPrimaryInterfaceGivesNone) {
  InterfaceScan scan = LanScan();
  // The sole difference from the scan that succeeds elsewhere, so the empty result comes from this
  // flag.
  scan.Interfaces[0].Primary = false;
  EXPECT_FALSE(Collect(scan).has_value());
}

TEST(UpnpMiniupnpd, RealRouterAnswers) {
  // A plain TEST without the fixture, because SetPeer and PeerLog work only with the fake peer.
  if (Env("ZC_UPNP_PEER") != "miniupnpd") GTEST_FAIL() << "run by upnp_lan.sh miniupnpd (ctest does)";
  auto info = Collect(LanScan());
  ASSERT_TRUE(info.has_value());
  EXPECT_TRUE(info->ModelName.has_value());
  EXPECT_EQ(info->ModelNumber, "2.3");
  EXPECT_EQ(info->WanAddress, "84.17.0.2");
  EXPECT_EQ(info->Layer1UpstreamBps, 40000000);
  EXPECT_EQ(info->Layer1DownstreamBps, 250000000);
  EXPECT_FALSE(info->Dsl.has_value());  // miniupnpd has no DSL service
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
