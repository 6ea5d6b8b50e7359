// The SIP check against real peers in the harness's namespace: the fake check server's SIP
// responder (its behaviour set through the faults file) and, with ZC_SIPP_PORTS set, sipp.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "collectors/sip_collector.h"
#include "contract/json.h"
#include "contract/report.h"
#include "e2e/fake_server.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {
namespace {

using Contracts::SipProbeSent;

// Drives the SIP collector against a peer on loopback and checks its records together with the
// requests the peer logged. A test sets the peer's behaviour first, then calls Collect, which
// blocks until the check ends. Received then looks up a record's probe id in the server's log, so
// the send counts come from the peer and not from the collector's own account. Faults outlive a
// single test, so the fixture clears them afterwards. The sipp test stands outside the fixture and
// uses neither faults nor log.
const std::string UserAgent = "ZelvraCheck/1.0 (Linux; x86_64)";

std::vector<SipProbeSent> Collect(std::vector<SipTarget> targets, Util::CancelToken cancel = {}) {
  // An exception from the check comes out of RunSync to the caller; CancellationEndsTheCheck
  // relies on this.
  return Util::RunSync(SipCollector::CollectAsync(Platform::MakeSystem(), std::move(targets), UserAgent, cancel));
}

std::vector<SipTarget> BothFamilies() {
  // IPv4 stands first because RecordsPerFamilyAndPort expects the families in the order 4, 4, 6,
  // 6.
  return {{asio::ip::make_address("127.0.0.1"), "tok4"}, {asio::ip::make_address("::1"), "tok6"}};
}

// The requests the server received for one probe id (from its request log).
int Received(const std::string& probeId) {
  int n = 0;
  for (const std::string& line : ZcE2e::LogLines()) {
    auto doc = Contracts::ParseJson(line);
    const auto* event = doc.Find("event");
    const auto* probe = doc.Find("probe_id");
    // Lines of other events, or without a text probe_id, are passed over; the type is tested
    // before AsString reads the value.
    if (event && event->IsString() && event->AsString() == "sip" && probe && probe->IsString() &&
        probe->AsString() == probeId)
      ++n;
  }
  return n;
}

class SipE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here makes gtest skip the test body but still run TearDown, which is why
    // TearDown asks Available() again.
    if (!ZcE2e::Available()) GTEST_FAIL() << "run under zc-netns-run (ctest does)";
  }
  void TearDown() override {
    if (ZcE2e::Available()) ZcE2e::ClearFaults();
  }
};

struct PeerCase {
  const char* name;
  const char* faults;
  bool replied;   // a reply was matched on each port
  bool answered;  // ... and it was a 2xx
  // Requests the server logs under one probe id: 1 when the first got a matching reply, 2 when
  // none matched.
  int sendsPerPort;
};

// gtest finds this by argument-dependent lookup and shows the case's name in place of the struct's
// raw bytes.
void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class SipPeer : public SipE2e, public ::testing::WithParamInterface<PeerCase> {};

TEST_P(SipPeer, RecordsPerFamilyAndPort) {
  const PeerCase& c = GetParam();
  ZcE2e::SetFaults(c.faults);
  auto records = Collect(BothFamilies());
  // Two families times two ports. This has to be an ASSERT, since the loop indexes four-element
  // arrays by record number.
  ASSERT_EQ(records.size(), 4u);
  const int families[] = {4, 4, 6, 6};
  const int ports[] = {5060, 5062, 5060, 5062};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const SipProbeSent& r = records[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(r.IpVersion, families[i]);
    EXPECT_EQ(r.ServerPort, ports[i]);
    ASSERT_TRUE(r.ProbeId.has_value());
    EXPECT_EQ(r.ProbeId->size(), 16u);
    EXPECT_EQ(*r.LocalAddress, families[i] == 4 ? "127.0.0.1" : "::1");
    ASSERT_TRUE(r.LocalPort.has_value());
    EXPECT_GT(*r.LocalPort, 0);
    ASSERT_TRUE(r.Request.has_value());
    EXPECT_TRUE(r.Request->starts_with("OPTIONS sip:echo@")) << *r.Request;
    EXPECT_NE(r.Request->find("X-Zelvra-Probe: " + *r.ProbeId), std::string::npos);
    EXPECT_EQ(r.Answered, c.answered);
    // Response and RttMs follow any matched reply, Answered only a 2xx: the busy case has both
    // values and still counts as unanswered.
    EXPECT_EQ(r.Response.has_value(), c.replied);
    EXPECT_EQ(r.RttMs.has_value(), c.replied);
    if (c.replied) {
      EXPECT_TRUE(r.Response->starts_with("SIP/2.0 ")) << *r.Response;
    }
    // Both sends to a silent port are found under the one id, so a repeat keeps the probe id of
    // the first request.
    EXPECT_EQ(Received(*r.ProbeId), c.sendsPerPort);
  }
  // Each family's two records share its socket, and the ports get fresh identifiers.
  EXPECT_EQ(records[0].LocalPort, records[1].LocalPort);
  EXPECT_NE(records[0].ProbeId, records[1].ProbeId);
}

// A reply in no-branch mode is accepted, while other-branch and other-port end like silence: no
// response, no round-trip time, two sends. The case names use underscores because gtest allows no
// hyphens in parameter names.
INSTANTIATE_TEST_SUITE_P(Behaviours, SipPeer,
                         ::testing::Values(PeerCase{"ok", R"({"sip":{"mode":"ok"}})", true, true, 1},
                                           PeerCase{"busy", R"({"sip":{"mode":"busy"}})", true, false, 1},
                                           PeerCase{"no_branch", R"({"sip":{"mode":"no-branch"}})", true, true, 1},
                                           PeerCase{"silent", R"({"sip":{"mode":"silent"}})", false, false, 2},
                                           PeerCase{"other_branch", R"({"sip":{"mode":"other-branch"}})", false, false,
                                                    2},
                                           PeerCase{"other_port", R"({"sip":{"mode":"other-port"}})", false, false, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SipE2e, LongReplyKeepsItsFirst4096Characters) {
  ZcE2e::SetFaults(R"({"sip":{"mode":"big"}})");
  auto records = Collect({{asio::ip::make_address("127.0.0.1"), "tok"}});
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->size(), 4096u);
    // Cutting the text does not cost the reply its 2xx result.
    EXPECT_TRUE(r.Answered);
  }
}

TEST_F(SipE2e, OneFamilyOnlyGivesItsRecords) {
  // No faults are set, so this needs the server's default behaviour and the previous test's
  // TearDown.
  auto records = Collect({{asio::ip::make_address("127.0.0.1"), "tok"}});
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.IpVersion, 4);
    EXPECT_TRUE(r.Answered);
  }
}

TEST_F(SipE2e, OnlyTheSecondPortAnswers) {
  ZcE2e::SetFaults(R"({"sip":{"mode":"ok","ports":[5062]}})");
  auto records = Collect({{asio::ip::make_address("::1"), "tok"}});
  ASSERT_EQ(records.size(), 2u);
  // Port 5060 comes first and stays silent, so it uses both sends; 5062 answers the first request
  // and gets no second.
  EXPECT_FALSE(records[0].Answered);
  EXPECT_EQ(Received(*records[0].ProbeId), 2);
  EXPECT_TRUE(records[1].Answered);
  EXPECT_EQ(Received(*records[1].ProbeId), 1);
}

TEST_F(SipE2e, CancellationEndsTheCheck) {
  ZcE2e::SetFaults(R"({"sip":{"mode":"silent"}})");
  Util::CancelSource source;
  // The silent peer gives no reply that could end the check early, so the token fires while it
  // still waits. The caller gets the exception and no partial list.
  source.CancelAfter(std::chrono::milliseconds(300));
  EXPECT_THROW(Collect(BothFamilies(), source.Token()), Util::OperationCancelled);
}

TEST_F(SipE2e, NoTargetsNoRecords) { EXPECT_TRUE(Collect({}).empty()); }

// sipp answering OPTIONS with 200 on the ports in ZC_SIPP_PORTS (started by the test's script).
TEST(SipSipp, IndependentPeerAnswers) {
  // Only the variable's presence matters here. Its value is not handed to the collector, so sipp
  // has to listen on the ports the collector itself uses.
  const char* ports = std::getenv("ZC_SIPP_PORTS");
  if (!ports) GTEST_FAIL() << "run by sipp_peer.sh (ctest does)";
  auto records = Collect({{asio::ip::make_address("127.0.0.1"), "tok"}});
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_TRUE(r.Answered) << r.Response.value_or("(no reply)");
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_TRUE(r.Response->starts_with("SIP/2.0 200")) << *r.Response;
  }
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
