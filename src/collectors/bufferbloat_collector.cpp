#include "collectors/bufferbloat_collector.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>
#include <span>

#include "api/check_api.h"
#include "contract/report.h"
#include "platform/random_source.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/socket_errors.h"
#include "util/stopwatch.h"
#include "util/task_group.h"
#include "util/url.h"

namespace Halvorn::Client::Collectors {

namespace {

using namespace std::chrono_literals;
using Payload = std::vector<std::uint8_t>;

constexpr auto IdlePause = 500ms;
constexpr auto PhaseRest = 2000ms;
constexpr auto PhaseLimit = 8s;
// Uploads in flight at the phase limit may finish this much later: only whole uploads count,
// and cutting them off would leave the time they used without their bytes, which on a slow line
// (a 256 KiB upload takes 0.4 s at 5 Mbit/s) reads several per cent low.
constexpr auto UploadGrace = 2s;
constexpr auto FirstSampleDelay = 300ms;
constexpr auto SamplePause = 100ms;
constexpr int WorkersPerPhase = 2;

// The state one phase's sampler and two workers share.
struct Phase {
  Api::CheckApi* api = nullptr;
  Util::Url loadBase;
  std::string token;
  std::shared_ptr<const Payload> payload;
  bool download = true;
  std::int64_t chunk = 0;

  Util::CancelSource cancel;  // the one stop signal: the limit, the step, or a stored error
  Util::CancelSource ending;  // the 8 s limit (or the stop signal): no new request, no more samples
  Util::Stopwatch watch;
  std::int64_t reserved = 0;
  std::int64_t counted = 0;
  std::int32_t active = WorkersPerPhase;
  double stopMs = 0;         // written once, by the worker that ends last; read after both ended
  std::exception_ptr error;  // the first stored error

  explicit Phase(const Util::CancelToken& workers) : cancel(workers), ending(cancel.Token()) {}

  void StoreError(std::exception_ptr e) {
    if (!error) error = std::move(e);
  }
};

asio::awaitable<void> WorkerAsync(std::shared_ptr<Phase> phase) {
  const Util::CancelToken stop = phase->cancel.Token();
  const Util::CancelToken ending = phase->ending.Token();
  try {
    for (;;) {
      if (ending.IsCancellationRequested()) break;
      // The reservation is not given back: the budget caps the requests made, not the bytes.
      phase->reserved += phase->chunk;
      if (phase->reserved > BufferbloatCollector::PhaseBudget) break;
      if (phase->download) {
        // Bytes count as they arrive, also those of a download that is later cut off.
        std::function<void(std::int64_t)> progress = [phase](std::int64_t n) { phase->counted += n; };
        const std::int64_t total =
            co_await phase->api->LoadDownloadAsync(phase->loadBase, phase->token, std::move(progress), stop);
        if (total != BufferbloatCollector::DownloadChunk) throw LoadTestFailed("the download ended early");
      } else {
        const std::span<const std::uint8_t> body(*phase->payload);
        const std::int64_t reported = co_await phase->api->LoadUploadAsync(phase->loadBase, phase->token, body, stop);
        if (reported != BufferbloatCollector::UploadChunk) throw LoadTestFailed("the upload ended early");
        // Only whole uploads count.
        phase->counted += BufferbloatCollector::UploadChunk;
      }
    }
  } catch (...) {
    // After the stop signal a failure is the cancelled request in flight: ignored.
    if (!stop.IsCancellationRequested()) {
      phase->StoreError(std::current_exception());
      phase->cancel.Cancel();
    }
  }
  if (--phase->active == 0) phase->stopMs = phase->watch.ElapsedMilliseconds();
}

// One loaded phase: two workers and the sampler, which ends when the phase stops. Its limit, the
// grace and the sampler's pauses run on `clock`; the rate is measured on the steady clock.
asio::awaitable<BufferbloatCollector::PhaseResult> LoadAsync(std::shared_ptr<Util::Clock> clock, Api::CheckApi& api,
                                                             Util::Url server, Util::Url loadBase, std::string token,
                                                             bool download, std::shared_ptr<const Payload> payload,
                                                             Util::CancelToken step) {
  // AllSettle, and joined whatever happened: the workers use the client and the payload, which
  // this frame's caller holds, until they have ended. Their stop signal follows the group's
  // token (the step and the end of the loop).
  Util::TaskGroup workers(step, Util::JoinRule::AllSettle);
  auto phase = std::make_shared<Phase>(workers.Token());
  phase->api = &api;
  phase->loadBase = std::move(loadBase);
  phase->token = std::move(token);
  phase->payload = std::move(payload);
  phase->download = download;
  phase->chunk = download ? BufferbloatCollector::DownloadChunk : BufferbloatCollector::UploadChunk;
  phase->ending.CancelAfter(PhaseLimit, clock);
  phase->watch.Restart();
  const Util::CancelToken stop = phase->ending.Token();

  for (int i = 0; i < WorkersPerPhase; ++i) workers.Start([phase](Util::CancelToken) { return WorkerAsync(phase); });

  std::vector<double> samples;
  try {
    co_await Util::Delay(clock, FirstSampleDelay, stop);
    while (!stop.IsCancellationRequested() && phase->active > 0) {
      const double rtt = co_await api.PingAsync(server, stop);
      if (!stop.IsCancellationRequested() && phase->active > 0) samples.push_back(rtt);
      co_await Util::Delay(clock, SamplePause, stop);
    }
  } catch (...) {
    // A cancellation (the phase's stop, or a ping's own limit) only ends the sampling.
    auto e = std::current_exception();
    if (!stop.IsCancellationRequested() && !Util::IsCancellation(e)) phase->StoreError(e);
  }
  // At the limit, uploads in flight finish (within their grace); everything else stops now.
  const bool atLimit = phase->ending.IsCancellationRequested() && !phase->cancel.Token().IsCancellationRequested();
  if (!download && atLimit && phase->active > 0) {
    phase->cancel.CancelAfter(std::chrono::duration_cast<std::chrono::milliseconds>(UploadGrace), clock);
  } else {
    phase->cancel.Cancel();
  }
  // Waits even for a cancelled step (see above); then throws OperationCancelled for it.
  co_await workers.Join();

  if (phase->error) std::rethrow_exception(phase->error);
  const std::int64_t counted = phase->counted;
  if (samples.size() < BufferbloatCollector::FewestSamples || counted == 0)
    throw LoadTestFailed("too few latency samples under load");
  const double ms = phase->stopMs > 0 ? phase->stopMs : phase->watch.ElapsedMilliseconds();
  BufferbloatCollector::PhaseResult result;
  result.MedianRtt = BufferbloatCollector::Median(std::move(samples));
  result.Mbps = static_cast<double>(counted) * 8 / (ms / 1000) / 1'000'000;
  co_return result;
}

// A warm-up or idle ping. Its own 2.5 s limit surfaces as a cancellation, which the runner
// would take for the step overrunning: it is a test server that did not answer in time.
asio::awaitable<double> IdlePingAsync(Api::CheckApi& api, const Util::Url& server, Util::CancelToken step) {
  std::exception_ptr failure;
  try {
    co_return co_await api.PingAsync(server, step);
  } catch (...) {
    failure = std::current_exception();
  }
  if (Util::IsCancellation(failure) && !step.IsCancellationRequested()) {
    throw Api::HttpRequestError(Api::HttpFailureCategory::Connection, "the test server did not answer the ping in time",
                                std::make_exception_ptr(Api::SocketException(Util::SocketCode::TimedOut)));
  }
  std::rethrow_exception(failure);
}

// The upload payload: random bytes, made once per test and sent by every upload request.
// Random, so that no compressing middlebox makes the link look faster than it is.
std::shared_ptr<const Payload> MakePayload(Platform::RandomSource* random) {
  if (!random) throw std::runtime_error("the random source gave no bytes for the upload payload");
  auto bytes = std::make_shared<Payload>(static_cast<std::size_t>(BufferbloatCollector::UploadChunk));
  random->Fill(*bytes);
  return bytes;
}

double Rounded(double value) { return Util::RoundHalfEven(value, 1); }

std::string NumberText(double v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  return std::string(buffer, r.ptr);
}

}  // namespace

double BufferbloatCollector::Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  if (n % 2 == 1) return values[n / 2];
  return (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string BufferbloatCollector::Grade(double increaseMs) {
  if (increaseMs <= 20) return "Low Increase";
  if (increaseMs <= 50) return "Moderate Increase";
  if (increaseMs <= 100) return "High Increase";
  return "Very High Increase";  // also NaN, which fails every comparison above
}

Util::Url BufferbloatCollector::LoadBase(const Util::Url& server, std::int32_t probePort) {
  auto url = Util::HttpRequestUrl(server);
  if (!url) throw std::invalid_argument("not a server URL: " + server.Origin());
  if (probePort < 1 || probePort > 65535)
    throw std::invalid_argument("the test session's load port is not a port: " + std::to_string(probePort));
  url->Port = static_cast<std::uint16_t>(probePort);
  return Util::WithRequestTarget(*url, "/");
}

Contracts::BufferbloatResult BufferbloatCollector::BuildResult(double idleMedian, const PhaseResult& download,
                                                               const PhaseResult& upload) {
  const double increase = std::max(0.0, std::max(download.MedianRtt - idleMedian, upload.MedianRtt - idleMedian));
  Contracts::BufferbloatResult result;
  result.IdleRttMs = Rounded(idleMedian);
  result.DownloadRttMs = Rounded(download.MedianRtt);
  result.UploadRttMs = Rounded(upload.MedianRtt);
  result.DownloadMbps = Rounded(download.Mbps);
  result.UploadMbps = Rounded(upload.Mbps);
  result.Grade = Grade(increase);
  return result;
}

asio::awaitable<Contracts::BufferbloatResult> BufferbloatCollector::RunAsync(
    std::shared_ptr<const Platform::System> system, std::shared_ptr<Api::CheckApi> client, Util::Url server,
    Api::StartInfo session, Util::CancelToken cancel) {
  // This frame owns the client and the session, so the helpers below may take references.
  Api::CheckApi& api = *client;
  const std::string token = session.TokenText();
  const Util::Url loadBase = LoadBase(server, session.ProbePort);
  const std::shared_ptr<Util::Clock> clock = Platform::ClockOf(system.get());

  co_await IdlePingAsync(api, server, cancel);  // warm-up, discarded
  std::vector<double> idle;
  for (int i = 0; i < IdlePings; ++i) {
    idle.push_back(co_await IdlePingAsync(api, server, cancel));
    co_await Util::Delay(clock, IdlePause, cancel);
  }
  const double idleMedian = Median(idle);

  auto payload = MakePayload(system ? system->Random.get() : nullptr);
  const PhaseResult down = co_await LoadAsync(clock, api, server, loadBase, token, true, payload, cancel);
  co_await Util::Delay(clock, PhaseRest, cancel);
  const PhaseResult up = co_await LoadAsync(clock, api, server, loadBase, token, false, payload, cancel);
  co_return BuildResult(idleMedian, down, up);
}

std::string ToString(const BufferbloatCollector::PhaseResult& phase) {
  return "PhaseResult { MedianRtt = " + NumberText(phase.MedianRtt) + ", Mbps = " + NumberText(phase.Mbps) + " }";
}

}  // namespace Halvorn::Client::Collectors
