/*
 * Checks how gateway references become address and MAC records on the interfaces they belong to.
 * Each test fills an InterfaceScan, hands it to the collector and reads the records from the scan
 * that comes back. The neighbour tables are scripted tool output on the Mac and Windows systems
 * and a table object on Linux. The same fakes record which addresses were contacted, so they are
 * inspected after the await.
 */
#include <gtest/gtest.h>

#include "collectors/fake_platform.h"
#include "collectors/neighbour_collector.h"
#include "contract/report.h"
#include "support/fixture.h"

namespace {

using namespace ZcFake;
using Halvorn::Client::Collectors::GatewayRef;
using Halvorn::Client::Collectors::InterfaceScan;
using Halvorn::Client::Collectors::NeighbourCollector;
using Halvorn::Contracts::GatewayNeighbour;

InterfaceScan TwoInterfaces() {
  InterfaceScan scan;
  scan.Interfaces.resize(2);
  scan.Interfaces[0].Name = "en0";
  scan.Interfaces[1].Name = "en1";
  scan.GatewayRefs = {
      GatewayRef{0, "en0", 12, make_address("192.168.1.1")},
      GatewayRef{1, "en1", 13, make_address("192.168.1.1")},
      GatewayRef{0, "en0", 12, asio::ip::address_v6(make_address("fe80::1").to_v6().to_bytes(), 12)},
      GatewayRef{1, "en1", 13, make_address("10.0.0.1")},
  };
  return scan;
}

// Gives one "address=MAC" text per record, in record order, with "-" where no MAC was found. Each
// record must have an address, as it is read without a check.
std::vector<std::string> Show(const Halvorn::Contracts::NetworkInterfaceInfo& info) {
  std::vector<std::string> out;
  for (const GatewayNeighbour& n : Halvorn::Contracts::Present(info.GatewayNeighbours))
    out.push_back(*n.Address + "=" + n.Mac.value_or("-"));
  return out;
}

TEST(NeighbourLookup, MacToolsFillEachReference) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("/usr/sbin/arp", {"-an"}, ZcTest::Fixture("macos/arp_an_with_incomplete.txt"));
  runner->AddOutput("/usr/sbin/ndp", {"-an"}, ZcTest::Fixture("macos/ndp_an_gateway.txt"));
  // They end with exit code 2 and the lookup goes on all the same: the tables decide, not a reply.
  runner->SetFallback(Halvorn::Client::Util::Proc::Result{2, "", "no answer", false});  // the pings
  InterfaceScan scan = TwoInterfaces();
  scan = Await(NeighbourCollector::CollectAsync(MacSystem(runner), scan, {}));
  EXPECT_EQ(Show(scan.Interfaces[0]),
            (std::vector<std::string>{"192.168.1.1=A4:83:E7:02:03:04", "fe80::1%12=A4:83:E7:12:34:56"}));
  // en1 has no entry of its own: the one MAC all entries agree on; 10.0.0.1 is not in the table.
  EXPECT_EQ(Show(scan.Interfaces[1]), (std::vector<std::string>{"192.168.1.1=A4:83:E7:02:03:04", "10.0.0.1=-"}));

  std::vector<std::string> pinged;
  for (const auto& c : runner->Calls())
    if (c.File == "/sbin/ping") {
      pinged.push_back(c.Args.back());
      EXPECT_EQ(c.Args, (std::vector<std::string>{"-n", "-c", "1", "-W", "500", c.Args.back()}));
      EXPECT_EQ(c.Limit, std::chrono::milliseconds(2000));
    }
  // Sorted because the order of the pings is not part of what is checked.
  std::sort(pinged.begin(), pinged.end());
  EXPECT_EQ(pinged, (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));  // once each, IPv4 only
}

TEST(NeighbourLookup, FailingTablesGiveRecordsWithoutMac) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();  // every tool missing
  InterfaceScan scan = TwoInterfaces();
  scan = Await(NeighbourCollector::CollectAsync(MacSystem(runner), scan, {}));
  // A gateway without a MAC is still listed, so both records stay.
  EXPECT_EQ(Show(scan.Interfaces[1]), (std::vector<std::string>{"192.168.1.1=-", "10.0.0.1=-"}));
}

// The interface is there but no reference points at it, so not even the table tools are started.
TEST(NeighbourLookup, NoGatewaysRunsNothing) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  InterfaceScan scan;
  scan.Interfaces.resize(1);
  scan = Await(NeighbourCollector::CollectAsync(MacSystem(runner), scan, {}));
  EXPECT_TRUE(runner->Calls().empty());
  EXPECT_TRUE(Show(scan.Interfaces[0]).empty());
}

TEST(NeighbourLookup, LinuxTouchesThroughThePlatformAndReadsItsTables) {
  auto table = std::make_shared<Neighbours>();
  namespace NP = Halvorn::Client::Parsing;
  table->Entries = {
      NP::NeighbourEntry{make_address("192.168.1.1"), std::string("en1"), std::string("02:00:00:00:00:01")},
      NP::NeighbourEntry{make_address("192.168.1.1"), std::string("en0"), std::string("02:00:00:00:00:02")},
      NP::NeighbourEntry{make_address("fe80::1"), std::string("en0"), std::string("02:00:00:00:00:03")},
  };
  auto system = LinuxSystem();
  system->Neighbours = table;
  InterfaceScan scan = TwoInterfaces();
  scan = Await(NeighbourCollector::CollectAsync(system, scan, {}));
  EXPECT_EQ(Show(scan.Interfaces[0]),
            (std::vector<std::string>{"192.168.1.1=02:00:00:00:00:02", "fe80::1%12=02:00:00:00:00:03"}));
  EXPECT_EQ(Show(scan.Interfaces[1]), (std::vector<std::string>{"192.168.1.1=02:00:00:00:00:01", "10.0.0.1=-"}));
  auto touched = table->Touched;
  std::sort(touched.begin(), touched.end());
  EXPECT_EQ(touched, (std::vector<std::string>{"10.0.0.1", "192.168.1.1"}));
}

TEST(NeighbourLookup, OtherSystemListingsByInterfaceIndex) {
  auto runner = std::make_shared<U::Testing::FakeProcessRunner>();
  runner->AddOutput("C:\\Windows\\System32\\ARP.EXE", {"-a"}, ZcTest::Fixture("windows/neighbours_arp_a.txt"));
  runner->AddOutput("C:\\Windows\\System32\\netsh.exe", {"interface", "ipv6", "show", "neighbors"},
                    ZcTest::Fixture("windows/neighbours_netsh_ipv6.txt"));
  InterfaceScan scan;
  scan.Interfaces.resize(2);
  scan.GatewayRefs = {GatewayRef{0, "Ethernet", 11, make_address("192.168.1.1")},
                      GatewayRef{1, "Wi-Fi", 26, make_address("10.20.0.1")},
                      GatewayRef{1, "Wi-Fi", 99, make_address("192.168.1.1")}};
  scan = Await(NeighbourCollector::CollectAsync(WindowsSystem(runner), scan, {}));
  EXPECT_EQ(Show(scan.Interfaces[0]), std::vector<std::string>{"192.168.1.1=A4:83:E7:12:34:56"});
  // Index 99 has no entry of its own: the one MAC the listing agrees on.
  EXPECT_EQ(Show(scan.Interfaces[1]),
            (std::vector<std::string>{"10.20.0.1=00:1B:21:3A:4F:9C", "192.168.1.1=A4:83:E7:12:34:56"}));
  bool pinged = false;
  // One ping is enough here; its target and arguments are not checked.
  for (const auto& c : runner->Calls()) pinged |= c.File == "C:\\Windows\\System32\\PING.EXE";
  EXPECT_TRUE(pinged);
}

TEST(NeighbourLookup, CancellationEndsTheLookup) {
  auto system = LinuxSystem();
  system->Neighbours = std::make_shared<Neighbours>();
  InterfaceScan scan = TwoInterfaces();
  // The token is cancelled before the call, so the lookup has to throw and not return a scan with
  // empty records.
  U::CancelSource cancel;
  cancel.Cancel();
  EXPECT_THROW(Await(NeighbourCollector::CollectAsync(system, scan, cancel.Token())), U::OperationCancelled);
}

}  // namespace
