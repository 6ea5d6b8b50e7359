// The DNS check against real resolvers (unbound) inside the harness's namespace, whose
// /etc/resolv.conf names 127.0.0.1: the unbound on 127.0.0.1 is also the system resolver.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "app/step_verdicts.h"
#include "platform/random_source.h"
#include "collectors/dns_collector.h"
#include "collectors/interfaces_collector.h"
#include "contract/json_document.h"
#include "dns/dns_client.h"
#include "dns_peers.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace {

using namespace Halvorn::Client;
using namespace std::chrono_literals;
using Collectors::DnsCollector;
using Collectors::DnsOutcome;
using Halvorn::Contracts::DnsLookupResult;
namespace Contracts = Halvorn::Contracts;
using DnsE2e::SilentServer;
using DnsE2e::Unbound;

// Takes IPv4 and IPv6 text alike; make_address throws on text that is not an address, so a
// mistyped literal ends the test instead of being skipped.
boost::asio::ip::address Ip(const char* text) { return boost::asio::ip::make_address(text); }

// Runs the whole check on the real platform and blocks until it ends. An exception from the check
// comes out of this call, which the tests for bad labels and cancellation rely on. With an empty
// server list only the "system" lookups remain, and without a token a test leaves the server's
// test zone out of the picture.
DnsOutcome Collect(std::vector<const char*> servers, std::vector<std::string> sites = {},
                   std::optional<std::string> token = {}, std::string zone = "dnstest.zelvra.test",
                   Util::CancelToken cancel = {}) {
  std::vector<boost::asio::ip::address> addresses;
  for (const char* s : servers) addresses.push_back(Ip(s));
  auto work = DnsCollector::CollectAsync(Platform::MakeSystem(), std::move(addresses), std::move(token),
                                         std::move(zone), std::move(sites), cancel);
  return Util::RunSync(std::move(work));
}

// The verdict is drawn from the outcome and the configured servers together, so pass the same list
// that Collect got: the addresses in the expected texts come from it. An empty list gives the "no
// DNS servers configured" wording.
Verdicts::Verdict VerdictOf(const DnsOutcome& outcome, std::vector<const char*> servers) {
  Collectors::InterfaceScan scan;
  for (const char* s : servers) scan.DnsServerAddresses.push_back(Ip(s));
  return Verdicts::DnsVerdict(outcome, scan);
}

std::vector<std::string> Answers(const DnsLookupResult& l) { return Contracts::PresentValues(l.Answers); }

// Returns the first row that matches exactly, upper and lower case included. The reference points
// into the outcome, so keep that in a named variable for as long as the row is used. A missing row
// throws with its key, which tells it apart from a lookup that was made and failed.
const DnsLookupResult& Find(const DnsOutcome& o, const std::string& server, const std::string& name,
                            const std::string& type) {
  for (const auto& l : o.Lookups)
    if (l.Server == server && l.Name == name && l.Type == type) return l;
  throw std::runtime_error("no lookup " + server + " " + name + " " + type);
}

// The operator's maker domain is not in the test zones: verdicts are pinned for the default build.
bool DefaultNames() { return DnsCollector::WellKnownNames().size() == 2; }

TEST(DnsCheck, NonValidatingResolver) {
  Unbound resolver("plain.conf", "127.0.0.1");
  const auto o = Collect({"127.0.0.1"}, {"nope.test", "WWW.GOOGLE.COM", "v4only.test"});
  // Well-known names, then the new sites (the repeated one only once, in the first spelling).
  std::vector<std::string> names = DnsCollector::WellKnownNames();
  names.push_back("nope.test");
  names.push_back("v4only.test");
  // With the default two well-known names this is 4 names x 2 types x 2 servers = 16 rows. It has
  // to be an ASSERT, since the loop below indexes the rows without a bounds check.
  ASSERT_EQ(o.Lookups.size(), names.size() * 2 * 2);
  std::size_t i = 0;
  // The server changes fastest and the name slowest, so a row's index is name x 4 + type x 2 +
  // server: row 7 is the second name's AAAA lookup at 127.0.0.1.
  for (const auto& name : names)
    for (const char* type : {"A", "AAAA"})
      for (const char* server : {"system", "127.0.0.1"}) {
        SCOPED_TRACE(name + " " + type + " " + server);
        EXPECT_EQ(o.Lookups[i].Name, name);
        EXPECT_EQ(o.Lookups[i].Type, type);
        EXPECT_EQ(o.Lookups[i].Server, server);
        // A time is expected on every row here, including the NXDOMAIN ones: a negative answer was
        // still timed.
        EXPECT_TRUE(o.Lookups[i].Ms.has_value());
        ++i;
      }

  struct Expect {
    const char* server;
    const char* name;
    const char* type;
    bool ok;
    const char* rcode;
    std::vector<std::string> answers;
  };
  const Expect cases[] = {
      // A CNAME chain: only the addresses are kept.
      {"system", "www.wikipedia.org", "A", true, "NOERROR", {"198.51.100.10"}},
      {"127.0.0.1", "www.wikipedia.org", "A", true, "NOERROR", {"198.51.100.10"}},
      {"system", "www.wikipedia.org", "AAAA", true, "NOERROR", {"2001:db8::10"}},
      {"127.0.0.1", "www.wikipedia.org", "AAAA", true, "NOERROR", {"2001:db8::10"}},
      {"system", "www.google.com", "A", true, "NOERROR", {"198.51.100.20"}},
      // No address of that family: a usable answer without addresses.
      {"system", "www.google.com", "AAAA", true, "NOERROR", {}},
      {"127.0.0.1", "www.google.com", "AAAA", true, "NOERROR", {}},
      {"system", "v4only.test", "AAAA", true, "NOERROR", {}},
      // A name that does not exist is an answer too.
      {"system", "nope.test", "A", true, "NXDOMAIN", {}},
      {"127.0.0.1", "nope.test", "A", true, "NXDOMAIN", {}},
      {"127.0.0.1", "nope.test", "AAAA", true, "NXDOMAIN", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.name + " " + c.type);
    const auto& l = Find(o, c.server, c.name, c.type);
    EXPECT_EQ(l.Ok, c.ok);
    EXPECT_EQ(l.Rcode, c.rcode);
    EXPECT_EQ(Answers(l), c.answers);
  }
  // Dnssec has three states, and an empty one does not equal false. This therefore demands a
  // definite "not validating", not merely the absence of a "validating" result.
  EXPECT_EQ(o.Dnssec, false) << "the badly signed name resolved";
  if (DefaultNames()) {
    const auto v = VerdictOf(o, {"127.0.0.1"});
    EXPECT_EQ(v.Detail, "resolving normally via 127.0.0.1; resolver does not check DNSSEC");
    EXPECT_EQ(v.Status, StepStatus::Ok);
  }
}

TEST(DnsCheck, ValidatingResolver) {
  Unbound resolver("validating.conf", "127.0.0.1");
  const auto o = Collect({"127.0.0.1"});
  EXPECT_EQ(o.Dnssec, true);
  EXPECT_EQ(Answers(Find(o, "system", "www.wikipedia.org", "A")), std::vector<std::string>{"198.51.100.10"});
  if (DefaultNames()) {
    const auto v = VerdictOf(o, {"127.0.0.1"});
    EXPECT_EQ(v.Detail, "resolving normally via 127.0.0.1");
    EXPECT_EQ(v.Status, StepStatus::Ok);
  }
  // The resolver really refuses the test name: SERVFAIL, at the server too.
  auto query = DnsProtocol::DnsClient::QueryAsync(Platform::MakeSystemRandom(), Ip("127.0.0.1"),
                                                  DnsCollector::DnssecTestName(), DnsProtocol::DnsType::A, 2000ms, {});
  EXPECT_EQ(Util::RunSync(std::move(query)).Status(), "SERVFAIL");
}

TEST(DnsCheck, NoResolverAtAll) {
  const auto o = Collect({"127.0.0.1"});
  // With nothing answering, a failed lookup of the test name proves nothing about validation, so
  // the result must stay empty and not become true.
  EXPECT_FALSE(o.Dnssec.has_value());
  const auto& system = Find(o, "system", "www.wikipedia.org", "A");
  EXPECT_FALSE(system.Ok);
  EXPECT_EQ(system.Rcode, "SERVFAIL");  // the resolver's temporary failure
  const auto& direct = Find(o, "127.0.0.1", "www.wikipedia.org", "A");
  EXPECT_FALSE(direct.Ok);
  // Lower case marks a connection refused at the socket, as no DNS server is there to reply. A
  // server that replies with a refusal gives the upper-case "REFUSED" expected in the next test.
  EXPECT_EQ(direct.Rcode, "refused");
  const auto v = VerdictOf(o, {"127.0.0.1"});
  EXPECT_EQ(v.Detail, "names are not resolving via 127.0.0.1");
  EXPECT_EQ(v.Status, StepStatus::Fail);
}

TEST(DnsCheck, RefusingSilentAndUnreachableServers) {
  Unbound resolver("plain.conf", "127.0.0.1");
  Unbound refusing("refusing.conf", "127.0.0.3");
  SilentServer silent("127.0.0.4");
  // One healthy server, then three that fail in different ways: a refusing reply, no reply at all
  // and no route. The healthy one is also the system resolver, so names still resolve and the
  // verdict is a warning, not a failure.
  const std::vector<const char*> servers{"127.0.0.1", "127.0.0.3", "127.0.0.4", "2001:db8::53"};
  const auto o = Collect(servers);
  const auto names = DnsCollector::WellKnownNames();
  // By default 2 names x 2 types x 5 sources (the system and four servers) = 20 rows; the indexing
  // below depends on it.
  ASSERT_EQ(o.Lookups.size(), names.size() * 2 * 5);
  // In start order: per name, A then AAAA, each through the system first, then each server in turn.
  std::size_t i = 0;
  for (const auto& name : names)
    for (const char* type : {"A", "AAAA"})
      for (const char* server : {"system", "127.0.0.1", "127.0.0.3", "127.0.0.4", "2001:db8::53"}) {
        EXPECT_EQ(o.Lookups[i].Server, server) << i;
        EXPECT_EQ(o.Lookups[i].Name, name) << i;
        EXPECT_EQ(o.Lookups[i].Type, type) << i;
        ++i;
      }
  for (const auto& name : names)
    for (const char* type : {"A", "AAAA"}) {
      SCOPED_TRACE(name + " " + type);
      const auto& refused = Find(o, "127.0.0.3", name, type);
      EXPECT_FALSE(refused.Ok);
      EXPECT_EQ(refused.Rcode, "REFUSED");
      const auto& timeout = Find(o, "127.0.0.4", name, type);
      EXPECT_FALSE(timeout.Ok);
      EXPECT_EQ(timeout.Rcode, "timeout");
      EXPECT_TRUE(Answers(timeout).empty());
      // No route to that network in the namespace.
      const auto& unreachable = Find(o, "2001:db8::53", name, type);
      EXPECT_FALSE(unreachable.Ok);
      EXPECT_TRUE(unreachable.Rcode == "unreachable" || unreachable.Rcode == "no-route") << *unreachable.Rcode;
    }
  // Two datagrams per lookup at the silent server, then "timeout".
  EXPECT_EQ(silent.Drain(), static_cast<int>(names.size() * 2 * 2));
  // The server that replies REFUSED counts as not answering, just like the silent and the
  // unreachable one, which makes three.
  const auto v = VerdictOf(o, servers);
  EXPECT_EQ(v.Detail, "3 DNS server(s) not answering directly: 127.0.0.3, 127.0.0.4, 2001:db8::53");
  EXPECT_EQ(v.Status, StepStatus::Warn);
}

TEST(DnsCheck, TruncatedAnswerGoesOverTcp) {
  Unbound resolver("plain.conf", "127.0.0.1");
  auto query = DnsProtocol::DnsClient::QueryAsync(Platform::MakeSystemRandom(), Ip("127.0.0.1"), "big.txt.test",
                                                  DnsProtocol::DnsType::TXT, 2000ms, {});
  const auto r = Util::RunSync(std::move(query));
  EXPECT_TRUE(r.Ok());
  EXPECT_TRUE(r.UsedTcp);
  EXPECT_TRUE(r.TruncatedOverUdp);
  // Stops here when there is no response, because the next lines dereference it.
  ASSERT_TRUE(r.Response);
  ASSERT_EQ(r.Response->Answers.size(), 1u);
  // One TXT string holds at most 255 bytes, so 2000 characters arrive as at least eight strings,
  // and Data must be all of them joined without separators. That is also more than the 1232 bytes
  // the client offers for UDP, hence the truncation.
  EXPECT_EQ(r.Response->Answers[0].Data, std::string(2000, 'z'));
}

TEST(DnsCheck, SilentSystemResolverTimesOut) {
  // The harness's resolver gives up after 1 s; this one waits longer than the check's limit.
  // The mount is the namespace's own and goes with it.
  const auto conf = DnsE2e::TestDir() / "slow-resolv.conf";
  {
    // The inner block closes the stream, so the text is on disk before the file is mounted and
    // read.
    std::ofstream out(conf);
    out << "nameserver 127.0.0.1\noptions timeout:20 attempts:1\n";
  }
  // Must succeed before the guard below exists: if the mount fails, the test returns here and
  // nothing is unmounted.
  ASSERT_EQ(std::system(("mount --bind '" + conf.string() + "' /etc/resolv.conf").c_str()), 0);
  // Undoes the mount on every way out of the test, including the early return of the ASSERT on the
  // row count.
  struct Unmount {
    ~Unmount() { (void)std::system("umount /etc/resolv.conf"); }
  } unmount;
  SilentServer silent("127.0.0.1");
  const auto o = Collect({});
  ASSERT_EQ(o.Lookups.size(), DnsCollector::WellKnownNames().size() * 2);
  for (const auto& l : o.Lookups) {
    EXPECT_EQ(l.Server, "system");
    EXPECT_FALSE(l.Ok);
    // "timeout" shows that the check's own limit ended the lookup. Had the resolver given up
    // first, its temporary failure would read "SERVFAIL", as in NoResolverAtAll.
    EXPECT_EQ(l.Rcode, "timeout");
  }
  EXPECT_FALSE(o.Dnssec.has_value());
  const auto v = VerdictOf(o, {});
  EXPECT_EQ(v.Detail, "names are not resolving no DNS servers configured");
  EXPECT_EQ(v.Status, StepStatus::Fail);
}

TEST(DnsCheck, OverlongNameIsInvalidForTheSystemResolver) {
  Unbound resolver("plain.conf", "127.0.0.1");
  // Labels of a legal length, 305 characters in all: more than any resolver takes.
  std::string name;
  // Each label has 60 characters, under the DNS limit of 63, so only the length of the whole name
  // can be at fault.
  for (int i = 0; i < 5; ++i) name += std::string(60, static_cast<char>('a' + i)) + ".";
  name += "test";
  // No direct server is given, so the name goes down the system path alone, where the problem is
  // recorded in a row and the check goes on.
  const auto o = Collect({}, {name});
  for (const char* type : {"A", "AAAA"}) {
    const auto& l = Find(o, "system", name, type);
    EXPECT_FALSE(l.Ok);
    EXPECT_EQ(l.Rcode, "invalid-name");
    EXPECT_TRUE(l.Ms.has_value());
  }
}

TEST(DnsCheck, OverlongLabelFailsTheCheck) {
  // One character over the limit of 63. With a direct server in the list, such a label ends the
  // whole check with an exception and leaves no row behind. No resolver is started, as none is
  // needed for this error.
  const std::string label(64, 'l');
  try {
    Collect({"127.0.0.1"}, {label + ".test"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), "Label too long: " + label);
  }
  // A token that is too long fails in the same way.
  EXPECT_THROW(Collect({"127.0.0.1"}, {}, std::string(70, 't')), std::invalid_argument);
}

TEST(DnsCheck, CancellationEndsTheCheck) {
  SilentServer silent("127.0.0.1");
  Util::CancelSource source;
  // The timer is armed before the check starts. 300 ms is shorter than the 1 s after which the
  // harness's resolver gives up, so the lookups are still waiting when the cancellation comes.
  source.CancelAfter(300ms);
  EXPECT_THROW(Collect({"127.0.0.1"}, {}, std::nullopt, "dnstest.zelvra.test", source.Token()),
               Util::OperationCancelled);
}

// With the fake check server's DNS responder on port 53 (--server-arg --dns): the test-zone
// queries reach it and /v1/dns/ reports how.
std::string Curl(const std::string& args) {
  // The shell expands the environment variables, so callers put their own quotes around each URL
  // in args. The result is whatever curl printed, empty if it could not be started; callers judge
  // it by the fields they find in it.
  const std::string command = "curl -s --max-time 10 --cacert \"$ZC_TEST_CA\" " + args;
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  ::pclose(p);
  return out;
}

TEST(DnsZone, TestQueriesReachTheServer) {
  const auto start = Contracts::ParseJson(Curl("-X POST \"$ZC_TEST_SERVER/v1/start\""));
  const auto token = start.StringAt("token");
  ASSERT_TRUE(token);
  const std::string zone = std::getenv("ZC_TEST_DNS_ZONE");
  // The outcome is dropped on purpose: what counts is the server's own record of the queries,
  // fetched next under the same token.
  Collect({"127.0.0.1", "::1"}, {}, std::string(*token), zone);
  const auto seen = Contracts::ParseJson(Curl("\"$ZC_TEST_SERVER/v1/dns/" + std::string(*token) + "\""));
  const auto* queries = seen.Find("queries");
  ASSERT_TRUE(queries && queries->IsArray());
  // A multiset keeps repeated queries apart, so the counts of exactly one below also catch a query
  // sent twice.
  std::multiset<std::string> got;
  for (const auto& q : queries->Items()) {
    const std::string name(q.StringAt("name").value_or(""));
    std::string entry = std::string(q.StringAt("resolver").value_or("")) + " " + name.substr(0, name.find('.')) + " " +
                        std::string(q.StringAt("type").value_or("")) + " " +
                        std::string(q.StringAt("transport").value_or(""));
    // Added only when the query carried an EDNS size. This suffix is what separates the client's
    // direct queries from those of the system resolver.
    if (auto edns = q.Int64At("edns_size")) entry += " edns=" + std::to_string(*edns);
    if (q.BoolAt("truncated").value_or(false)) entry += " tc";
    got.insert(entry);
  }
  // Per server: a (A), v6 (AAAA) and big (TXT: truncated over UDP, then TCP), each once.
  for (const std::string s : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(got.count(s + " a A udp edns=1232"), 1u);
    EXPECT_EQ(got.count(s + " v6 AAAA udp edns=1232"), 1u);
    EXPECT_EQ(got.count(s + " big TXT udp edns=1232 tc"), 1u);
    EXPECT_EQ(got.count(s + " big TXT tcp edns=1232"), 1u);
  }
  // And the system resolver's probe (it sends no EDNS record of its own).
  EXPECT_GE(got.count("127.0.0.1 a A udp"), 1u);
  // At least one, not exactly one: how often the system resolver asks is its own choice.
  EXPECT_GE(got.count("127.0.0.1 v6 AAAA udp"), 1u);
}

}  // namespace
