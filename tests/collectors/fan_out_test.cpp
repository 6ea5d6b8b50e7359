// The collectors' fan-out entry points: every target at once, the results in target order;
// the size probes per family in ascending order, all of them even after one failed.
#include <gtest/gtest.h>

#include <mutex>

#include "collectors/mtu_sweep_collector.h"
#include "collectors/packet_size_tcp_collector.h"
#include "collectors/traceroute_collector.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"

namespace Halvorn::Client::Collectors {
namespace {

namespace C = Contracts;

std::vector<TargetAddress> Targets() {
  return {{"check.test", asio::ip::make_address("192.0.2.1")},
          {"check.test", asio::ip::make_address("2001:db8::1")},
          {"site.test", asio::ip::make_address("198.51.100.7")}};
}

TEST(FanOut, TracesAndSweepsComeBackInTargetOrder) {
  auto system = std::make_shared<const Platform::System>();
  auto traces = Util::RunSync(TracerouteCollector::TraceAllAsync(system, Targets(), {}));
  ASSERT_EQ(traces.size(), 3u);
  EXPECT_EQ(traces[0].TargetAddress, "192.0.2.1");
  EXPECT_EQ(traces[1].IpVersion, 6);
  EXPECT_EQ(traces[2].Target, "site.test");
  auto sweeps = Util::RunSync(MtuSweepCollector::SweepAllAsync(system, Targets(), {}));
  ASSERT_EQ(sweeps.size(), 3u);
  EXPECT_EQ(sweeps[1].IpVersion, 6);
  EXPECT_EQ(sweeps[2].Target, "site.test");
  EXPECT_TRUE(Util::RunSync(TracerouteCollector::TraceAllAsync(system, {}, {})).empty());
}

Util::Url Url(const char* text) { return *Util::ParseOptionUrl(text); }

class ScriptedServer final : public SizeProbeServer {
 public:
  asio::awaitable<Api::ProbeOutcome> Probe(Util::Url url, std::string token, std::int32_t port, std::int64_t size,
                                           Util::CancelToken) override {
    const std::string server = url.ToString();
    Log(server + " " + token + " " + std::to_string(port) + " " + std::to_string(size));
    // The IPv4 server drops everything from 1400 bytes on.
    co_return Api::ProbeOutcome{size, !(server == "https://v4.test/" && size >= 1400)};
  }
  asio::awaitable<Api::ApiResult<C::JsonValue>> Result(Util::Url url, std::string token,
                                                       Util::CancelToken) override {
    const std::string server = url.ToString();
    Log("result " + server + " " + token);
    if (server == "https://v6.test/")
      co_return Api::ApiResult<C::JsonValue>{std::nullopt, std::nullopt, "timeout", server};
    co_return Api::ApiResult<C::JsonValue>{C::ParseJson(R"({"findings":[]})"), 200, std::nullopt, server};
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void Log(std::string s) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(s));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

Api::StartInfo Session(std::string token, std::vector<std::int32_t> sizes) {
  Api::StartInfo s;
  s.Token = token;
  s.ProbePort = 8446;
  s.ProbeSizes.emplace();
  for (auto v : sizes) s.ProbeSizes->push_back(v);
  return s;
}

TEST(PacketSizeTcp, EverySizeAscendingThenTheResultPerFamily) {
  auto server = std::make_shared<ScriptedServer>();
  std::vector<SizeProbeFamily> families{{4, Url("https://v4.test/"), Session("tok4", {1500, 1200, 1400})},
                                        {6, Url("https://v6.test/"), Session("tok6", {1280})}};
  auto out = Util::RunSync(PacketSizeTcpCollector::ProbeAllAsync(server, families, {}));
  EXPECT_TRUE(out.Tried);
  EXPECT_EQ(out.FamilyOk, (std::map<int, bool>{{4, false}, {6, true}}));
  ASSERT_EQ(out.MtuResults.size(), 1u);  // the IPv6 result did not come
  EXPECT_TRUE(out.MtuResults.count(4));
  std::vector<std::string> v4;
  for (const auto& c : server->Calls())
    if (c.find("v4.test") != std::string::npos) v4.push_back(c);
  EXPECT_EQ(v4, (std::vector<std::string>{"https://v4.test/ tok4 8446 1200", "https://v4.test/ tok4 8446 1400",
                                          "https://v4.test/ tok4 8446 1500", "result https://v4.test/ tok4"}));
}

TEST(PacketSizeTcp, NoFamilyNothingTriedAndNoSizesPasses) {
  auto server = std::make_shared<ScriptedServer>();
  EXPECT_FALSE(Util::RunSync(PacketSizeTcpCollector::ProbeAllAsync(server, {}, {})).Tried);
  auto one =
      Util::RunSync(PacketSizeTcpCollector::ProbeFamilyAsync(server, {4, Url("https://v4.test/"), Session("t", {})}, {}));
  EXPECT_TRUE(one.Passed);
  EXPECT_TRUE(one.Result);
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
