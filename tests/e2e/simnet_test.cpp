// The C++ helpers of the simulated home network, on its computer.
#include "e2e/simnet.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Strips newlines and spaces from the end only, because Exec returns the command's output with its
// final line break still on it.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

class Simnet : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, and a failure rather than a skip
    // stops a run elsewhere from passing unnoticed.
    if (!ZcSimnet::Available()) GTEST_FAIL() << "not on the simulated network: run under zc-simnet (ctest does)";
  }
};

TEST_F(Simnet, AddressesOfTheRun) {
  EXPECT_EQ(ZcSimnet::Addr("GATEWAY4"), "192.168.1.1");
  EXPECT_EQ(ZcSimnet::Addr("GATEWAY6"), "fe80::1");
  EXPECT_EQ(ZcSimnet::Addr("PUBLIC4"), "1.1.1.1");
  EXPECT_EQ(ZcSimnet::Addr("HOPS4"), "192.168.1.1 100.64.0.1 100.64.1.2");
  EXPECT_THROW(ZcSimnet::Addr("NO_SUCH_ADDRESS"), std::runtime_error);
}

TEST_F(Simnet, ExecRunsOnTheNamedNode) {
  EXPECT_EQ(Trim(ZcSimnet::Exec("server", {"cat", "/proc/sys/kernel/hostname"})), "zc-server");
  EXPECT_EQ(Trim(ZcSimnet::Exec("router", {"cat", "/proc/sys/net/ipv4/ip_forward"})), "1");
  // Arguments reach the node whole, without a shell in between.
  EXPECT_EQ(Trim(ZcSimnet::Exec("web", {"printf", "%s|", "a b", "$HOME"})), "a b|$HOME|");
}

TEST_F(Simnet, FailuresCarryTheToolsMessage) {
  // Ctl returns the exit code and the text, while Exec goes through CtlOrThrow, which turns a
  // nonzero code into an exception.
  auto r = ZcSimnet::Ctl({"fault", "no-such-fault", "server", "on"});
  EXPECT_EQ(r.ExitCode, 2);
  EXPECT_NE(r.Output.find("usage"), std::string::npos);
  EXPECT_THROW(ZcSimnet::Exec("no-such-node", {"true"}), std::runtime_error);
}

TEST_F(Simnet, FaultGuardSwitchesOffAtTheEndOfItsScope) {
  const std::vector<std::string> read{"cat", "/proc/sys/net/ipv4/icmp_echo_ignore_all"};
  {
    ZcSimnet::FaultGuard guard({"echo-ignore", "server"});
    EXPECT_EQ(Trim(ZcSimnet::Exec("server", read)), "1");
  }
  // The guard's destructor swallows errors, so a switch-off that failed would show only in this
  // read.
  EXPECT_EQ(Trim(ZcSimnet::Exec("server", read)), "0");
  {
    // The fault takes a value here: "3" is sent on entry and "0" by the destructor, in place of
    // "on" and "off".
    ZcSimnet::FaultGuard guard({"echo-loss", "public"}, "3", "0");
    EXPECT_NE(ZcSimnet::Exec("public", {"nft", "list", "ruleset"}).find("zc_echo_loss"), std::string::npos);
  }
  EXPECT_EQ(ZcSimnet::Exec("public", {"nft", "list", "ruleset"}).find("zc_echo_loss"), std::string::npos);
}

}  // namespace
