// The speed and bufferbloat test against the fake check server: on a tbf-shaped path of its
// own (tests/e2e/zc-shaped-path, "Shaped.*") compared with iperf3 on the same path, and on the
// harness's loopback with the server's faults ("Faults.*"). Each case is its own CTest entry.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/check_api.h"
#include "collectors/bufferbloat_collector.h"
#include "contract/json.h"
#include "contract/report.h"
#include "e2e/fake_server.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {
namespace {

using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::Eq;

const bool SigpipeIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

// Whether this test program (and with it the client under test) carries sanitizer
// instrumentation.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool InstrumentedBuild = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool InstrumentedBuild = true;
#else
constexpr bool InstrumentedBuild = false;
#endif
#else
constexpr bool InstrumentedBuild = false;
#endif

constexpr const char* Agent = "ZelvraCheck/1.0.0 (Debian GNU/Linux 12 (bookworm) x86_64)";

// A paced download (4 MB/s a request) keeps a loopback phase going until its 8 s limit, so
// the sampler gathers enough samples however fast the machine is.
constexpr const char* PacedDownload = R"({"path":"/v1/load/*/download","rate":4000000})";

// Where the current test's requests start in the server's log (several tests may share one).
std::size_t LogMark = 0;

// Requests of the current test whose path contains `part`.
std::size_t CountRequests(std::string_view part) {
  std::size_t n = 0;
  for (const auto& line : ZcE2e::LogLinesSince(LogMark)) {
    auto v = Contracts::ParseJson(line);
    auto path = v.StringAt("path");
    if (path && path->find(part) != std::string_view::npos) ++n;
  }
  return n;
}

// iperf3 -P 2 for 4 s on the same path: the received megabits per second.
double IperfMbps(bool download) {
  const std::string server = ZcE2e::Env("ZC_IPERF_SERVER");
  const std::string cmd = "iperf3 -c " + server + " -P 2 -t 4 -J" + (download ? " -R" : "") + " 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  auto doc = Contracts::ParseJson(out);
  const auto* end = doc.Find("end");
  const auto* received = end ? end->Find("sum_received") : nullptr;
  auto bps = received ? received->DoubleAt("bits_per_second") : std::nullopt;
  if (!bps) throw std::runtime_error("iperf3 gave no result: " + out.substr(0, 300));
  return *bps / 1e6;
}

class Speed : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ZcE2e::Available()) GTEST_FAIL() << "run under tests/e2e/zc-netns-run (ctest does)";
    ZcE2e::ClearFaults();
    LogMark = ZcE2e::LogLines().size();
    const Util::Url server = Server();
    Api::ServerSet servers{server, server, server, std::nullopt};
    api_ = std::make_shared<Api::CheckApi>(servers, Agent, std::make_shared<Api::FamilyPolicy>());
    auto started = Util::RunSync(api_->StartAsync(server, Util::CancelToken()));
    ASSERT_TRUE(started.Value) << ToString(started);
    session_ = *started.Value;
  }
  void TearDown() override {
    if (ZcE2e::Available()) ZcE2e::ClearFaults();
  }

  static Util::Url Server() { return Util::ParseOptionUrl(ZcE2e::Server4()).value(); }

  Contracts::BufferbloatResult Run(Util::CancelToken cancel = {}) {
    return Util::RunSync(
        BufferbloatCollector::RunAsync(Platform::MakeSystem(), api_, Server(), session_, cancel));
  }

  // Runs the test expecting it to fail; returns the failure.
  std::exception_ptr Failure(Util::CancelToken cancel = {}) {
    try {
      auto r = Run(cancel);
      ADD_FAILURE() << "the test gave a result, grade " << r.Grade.value_or("");
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  }

  static std::string LoadTestFailedMessage(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const LoadTestFailed& f) {
      return f.what();
    } catch (const std::exception& other) {
      return std::string("not a LoadTestFailed: ") + other.what();
    }
  }

  static int RefusedStatus(std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const Api::LoadRefusedException& r) {
      return r.Status;
    } catch (...) {
      return -1;
    }
  }

  std::shared_ptr<Api::CheckApi> api_;
  Api::StartInfo session_;
};

// ---------------------------------------------------------------- shaped paths

double ShapedRateMbps() {
  const std::string rate = ZcE2e::Env("ZC_SHAPED_RATE");
  return std::stod(rate);  // "50mbit" reads as 50
}

TEST_F(Speed, ShapedShortQueueMatchesIperfAndGradesLow) {
  const auto r = Run();
  const double rate = ShapedRateMbps();
  const double iperfDown = IperfMbps(true);
  const double iperfUp = IperfMbps(false);
  RecordProperty("download_mbps", std::to_string(*r.DownloadMbps));
  RecordProperty("iperf_download_mbps", std::to_string(iperfDown));
  std::printf(
      "shaped %.0f mbit: ours %.1f down / %.1f up, iperf3 -P 2 %.1f / %.1f; rtt %.1f idle, %.1f / %.1f loaded\n", rate,
      *r.DownloadMbps, *r.UploadMbps, iperfDown, iperfUp, *r.IdleRttMs, *r.DownloadRttMs, *r.UploadRttMs);
  // A generous bound: the benchmark holds the 3 % goal.
  EXPECT_GT(*r.DownloadMbps, 0.8 * iperfDown);
  EXPECT_LT(*r.DownloadMbps, 1.1 * iperfDown);
  EXPECT_GT(*r.UploadMbps, 0.8 * iperfUp);
  EXPECT_LT(*r.UploadMbps, 1.1 * iperfUp);
  EXPECT_LT(*r.DownloadMbps, rate * 1.05);
  EXPECT_LT(*r.UploadMbps, rate * 1.05);
  EXPECT_EQ(r.Grade, "Low Increase");
}

TEST_F(Speed, ShapedLongQueueWithLossBasedSendersGradesHigh) {
  const auto r = Run();
  const double queueMs = std::stod(ZcE2e::Env("ZC_SHAPED_QUEUE_MS"));
  std::printf("queue %.0f ms: rtt %.1f idle, %.1f / %.1f loaded, %.1f / %.1f Mbps, %s\n", queueMs, *r.IdleRttMs,
              *r.DownloadRttMs, *r.UploadRttMs, *r.DownloadMbps, *r.UploadMbps, r.Grade.value_or("").c_str());
  EXPECT_THAT(r.Grade, AnyOf(Eq("High Increase"), Eq("Very High Increase")));
  // Downloads: the loaded round trip is the standing queue's delay, not the idle path's. A
  // cubic sender leaves the queue between about half full and full (it leaves slow start early
  // and backs off to 70 % after a drop).
  // How full the sender keeps the queue depends on where it left slow start, and that on the
  // timing of the first round trips. An instrumented build (sanitizers over a debug build) runs
  // beside the other end-to-end tests at several times the CPU cost, and such a run has been
  // seen at 0.29 x queue while the rate stayed at the line's (a client slowed down on its own
  // raises the figure instead: its samples carry its own delay). Such a build is held to
  // 0.2 x queue (60 ms here, over ten idle round trips); a release build keeps 0.35.
  const double queueShare = InstrumentedBuild ? 0.2 : 0.35;
  EXPECT_GT(*r.DownloadRttMs, queueShare * queueMs);
  EXPECT_LT(*r.DownloadRttMs, 1.2 * queueMs + *r.IdleRttMs);
  // Uploads: two workers have at most 2 x 256 KiB in flight, which holds the queue below that
  // (84 ms at 50 Mbit/s), whatever the sender does.
  const double chunksMs = 2 * 262144 * 8 / (ShapedRateMbps() * 1e3);
  EXPECT_GT(*r.UploadRttMs, *r.IdleRttMs + 0.4 * chunksMs);
  EXPECT_LT(*r.UploadRttMs, 1.2 * queueMs + *r.IdleRttMs);
  EXPECT_GT(*r.DownloadMbps, 0.8 * ShapedRateMbps());
}

// Fast enough that both workers use up the budget well within 8 s, slow enough that the
// sampler takes its five samples (on loopback the budget lasts a fraction of a second here).
TEST_F(Speed, FastPathBudgetEndsThePhases) {
  const auto r = Run();
  std::printf("fast path: %.1f down / %.1f up Mbps; rtt %.1f idle, %.1f / %.1f loaded\n", *r.DownloadMbps,
              *r.UploadMbps, *r.IdleRttMs, *r.DownloadRttMs, *r.UploadRttMs);
  // The whole budget was requested: 16 downloads of 8 MiB and 512 uploads of 256 KiB.
  EXPECT_EQ(CountRequests("/download"), 16u);
  EXPECT_EQ(CountRequests("/upload"), 512u);
  // 128 MiB over 8 s would be 134.2 Mbps: the rate counts only until the second worker ended.
  EXPECT_GT(*r.DownloadMbps, 135.0);
  EXPECT_GT(*r.UploadMbps, 135.0);
}

// ---------------------------------------------------------------- faults

TEST_F(Speed, FaultBusyIdlePingEndsTheTestBeforeAnyLoad) {
  ZcE2e::FaultsGuard faults(
      R"({"rules":[{"path":"/v1/ping","count":3},{"path":"/v1/ping","status":429,"retry_after":5}]})");
  EXPECT_EQ(RefusedStatus(Failure()), 429);
  EXPECT_EQ(CountRequests("/v1/load/"), 0u);
  EXPECT_EQ(CountRequests("/v1/ping"), 4u);
}

TEST_F(Speed, FaultIdlePingOverItsLimitFailsTheConnection) {
  ZcE2e::FaultsGuard faults(
      R"({"rules":[{"path":"/v1/ping","count":2},{"path":"/v1/ping","mode":"hang","seconds":10}]})");
  auto e = Failure();
  try {
    std::rethrow_exception(e);
  } catch (const Api::HttpRequestError&) {
    EXPECT_EQ(Api::CheckApi::ErrorCode(std::current_exception()), "timeout");
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a transport failure: " << other.what();
  }
  EXPECT_EQ(CountRequests("/v1/load/"), 0u);
}

TEST_F(Speed, FaultRefusedDownload) {
  ZcE2e::FaultsGuard faults(R"({"rules":[{"path":"/v1/load/*/download","status":403,"error":"not for you"}]})");
  EXPECT_EQ(RefusedStatus(Failure()), 403);
  EXPECT_EQ(CountRequests("/upload"), 0u);
}

TEST_F(Speed, FaultDownloadCutAfterFiveMebibytes) {
  ZcE2e::FaultsGuard faults(std::string(R"({"rules":[{"path":"/v1/load/*/download","count":1,"cut_after":5242880},)") +
                            PacedDownload + "]}");
  EXPECT_EQ(LoadTestFailedMessage(Failure()), "the download ended early");
  EXPECT_EQ(CountRequests("/upload"), 0u);
}

TEST_F(Speed, FaultUploadCountOneByteShort) {
  ZcE2e::FaultsGuard faults(std::string(R"({"rules":[{"path":"/v1/load/*/upload","count":3,"bytes_delta":-1},)") +
                            PacedDownload + "]}");
  EXPECT_EQ(LoadTestFailedMessage(Failure()), "the upload ended early");
}

TEST_F(Speed, FaultStalledPingUnderLoadLeavesTooFewSamples) {
  // Warm-up, ten idle pings and two under load answer; the third under load never does.
  ZcE2e::FaultsGuard faults(std::string(R"({"rules":[{"path":"/v1/ping","count":13},)"
                                        R"({"path":"/v1/ping","mode":"hang","seconds":30},)") +
                            PacedDownload + "]}");
  EXPECT_EQ(LoadTestFailedMessage(Failure()), "too few latency samples under load");
  // The sampling ended there: no further ping, and the upload phase never started.
  EXPECT_EQ(CountRequests("/v1/ping"), 14u);
  EXPECT_EQ(CountRequests("/upload"), 0u);
}

TEST_F(Speed, FaultCancelDuringUploadEndsWithCancellation) {
  ZcE2e::FaultsGuard faults(std::string(R"({"rules":[{"path":"/v1/load/*/upload","delay":0.3},)") + PacedDownload +
                            "]}");
  Util::CancelSource step;
  std::atomic<bool> stop{false};
  std::thread watcher([&] {
    // Ctrl+C once the upload phase is under way.
    while (!stop && CountRequests("/upload") < 4) std::this_thread::sleep_for(50ms);
    step.Cancel();
  });
  auto e = Failure(step.Token());
  stop = true;
  watcher.join();
  try {
    std::rethrow_exception(e);
  } catch (const Util::OperationCancelled&) {
    SUCCEED();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "not a cancellation: " << other.what();
  }
  EXPECT_GE(CountRequests("/upload"), 4u);
}

// Each upload is answered 3 s after its request: the workers' uploads end at 3, 6 and 9 s.
// The pair in flight at the 8 s limit finishes and counts, over the time it took; cut off, the
// phase would have counted four uploads over 8 s (1.05 Mbit/s) for a line that carried six.
TEST_F(Speed, FaultUploadsInFlightAtTheLimitFinishAndCount) {
  ZcE2e::FaultsGuard faults(std::string(R"({"rules":[{"path":"/v1/load/*/upload","delay":3},)") + PacedDownload +
                            "]}");
  const auto r = Run();
  EXPECT_EQ(CountRequests("/upload"), 6u);
  // Six uploads of 2.1 Mbit over 9 s (the third pair ends at 9 s at the earliest) to 10 s (the
  // limit and its 2 s grace): 1.398 to 1.258 Mbit/s, rounded to one decimal.
  EXPECT_GE(*r.UploadMbps, 1.3);
  EXPECT_LE(*r.UploadMbps, 1.4);
}

}  // namespace
}  // namespace Halvorn::Client::Collectors
