#pragma once
// Speed and bufferbloat test against the check server.
//
// Idle latency first (one warm-up ping, then ten pings with pauses), then one phase per
// direction: two load workers share a byte budget for at most 8 seconds while a sampler
// keeps pinging the server. The worst latency increase under load is graded in words.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collectors/collector_types.h"
#include "util/url.h"

namespace Halvorn::Client::Api {
class CheckApi;
struct StartInfo;
}  // namespace Halvorn::Client::Api

namespace Halvorn::Client::Platform {
struct System;
}

namespace Halvorn::Client::Collectors {

// A load test that could not produce a grade; its message is shown in the speed step.
class LoadTestFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct BufferbloatCollector {
  // What one loaded phase measured.
  struct PhaseResult {
    double MedianRtt = 0;  // median round trip under load, ms
    double Mbps = 0;       // throughput of the phase

    bool operator==(const PhaseResult&) const = default;
  };

  static constexpr int IdlePings = 10;
  static constexpr std::int64_t PhaseBudget = 134'217'728;  // both workers together
  static constexpr std::int64_t DownloadChunk = 8'388'608;
  static constexpr std::int64_t UploadChunk = 262'144;
  static constexpr std::size_t FewestSamples = 5;

  // Errors are not turned into results: refusals (LoadRefusedException), transport failures
  // (HttpRequestError, also for a warm-up or idle ping that hit its own limit) and
  // LoadTestFailed reach the caller; the step's cancellation ends it with OperationCancelled.
  // The client and the session are held by the run (by shared ownership and by value): the
  // step may abandon it at its limit.
  static asio::awaitable<Contracts::BufferbloatResult> RunAsync(std::shared_ptr<const Platform::System> system,
                                                                std::shared_ptr<Api::CheckApi> api, Util::Url server,
                                                                Api::StartInfo session, Util::CancelToken cancel);

  // Sorted middle value; the mean of the two middle values for an even count (0 when empty).
  static double Median(std::vector<double> values);
  // The grade of the increase in ms, thresholds inclusive; NaN counts as the worst.
  static std::string Grade(double increaseMs);

  // The server base with its port replaced by the probe port and its path set to "/".
  // std::invalid_argument for a server that is no http(s) URL or a port outside 1-65535.
  static Util::Url LoadBase(const Util::Url& server, std::int32_t probePort);
  // The result from the idle median and the two phases: numbers rounded to 1 decimal
  // (halves to even), the grade from the larger increase taken before rounding.
  static Contracts::BufferbloatResult BuildResult(double idleMedian, const PhaseResult& download,
                                                  const PhaseResult& upload);
};

// "PhaseResult { MedianRtt = 30.5, Mbps = 48.2 }"
std::string ToString(const BufferbloatCollector::PhaseResult& phase);

}  // namespace Halvorn::Client::Collectors
