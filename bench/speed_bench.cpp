// The speed test's own measurements for bench/speed_bench.sh (run inside its namespaces):
//
//   zc_speed_bench run SERVER_URL
//       one whole speed and bufferbloat test; prints "down UP idle downrtt uprtt grade rss_kb"
//   zc_speed_bench download SERVER_URL COUNT
//       the download phase's work without its limit: two workers with COUNT downloads each
//       through CheckApi::LoadDownloadAsync, counting bytes as the phase does; prints
//       "bytes seconds cpu_seconds"
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "api/check_api.h"
#include "collectors/bufferbloat_collector.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"
#include "util/url.h"

namespace {

using namespace Halvorn::Client;
constexpr const char* Agent = "ZelvraCheck/1.0.0 (bench)";

// Sums user and system time over all threads of the process. Seconds and microseconds are added
// separately, so no carry is needed: 1.6 s user and 0.7 s system give 1 + 1300000 / 1e6 = 2.3.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Linux gives this peak in kilobytes. It covers the process's whole life and never falls, so it
// has to be read after the work it should include.
long PeakRssKb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

std::shared_ptr<Api::CheckApi> Client(const Util::Url& server) {
  Api::ServerSet servers{server, server, server, std::nullopt};
  return std::make_shared<Api::CheckApi>(servers, Agent, std::make_shared<Api::FamilyPolicy>());
}

// Blocks until the server has answered. A refused start becomes an exception, which main prints
// before it returns 1.
Api::StartInfo Session(Api::CheckApi& api, const Util::Url& server) {
  auto started = Util::RunSync(api.StartAsync(server, Util::CancelToken()));
  if (!started.Value) throw std::runtime_error("no session: " + started.Error.value_or(""));
  return *started.Value;
}

int Run(const Util::Url& server) {
  auto api = Client(server);
  const Api::StartInfo session = Session(*api, server);
  const auto r = Util::RunSync(
      Collectors::BufferbloatCollector::RunAsync(Platform::MakeSystem(), api, server, session, Util::CancelToken()));
  std::printf("%.1f %.1f %.1f %.1f %.1f %s %ld\n", *r.DownloadMbps, *r.UploadMbps, *r.IdleRttMs, *r.DownloadRttMs,
              *r.UploadRttMs, r.Grade.value_or("").c_str(), PeakRssKb());
  return 0;
}

// The parameters are taken by value so that the coroutine's frame owns them across its
// suspensions. The downloads run one after the other, and a count of zero or less makes no
// request.
asio::awaitable<void> Downloads(std::shared_ptr<Api::CheckApi> api, Util::Url base, std::string token, int count,
                                std::shared_ptr<std::atomic<std::int64_t>> counted) {
  for (int i = 0; i < count; ++i) {
    // Built anew on each pass because the call below moves it away. It adds n to the sum, so n has
    // to be the bytes since the previous call, not a running total. Relaxed order is enough, as
    // nothing else is published through the counter.
    std::function<void(std::int64_t)> progress = [counted](std::int64_t n) {
      counted->fetch_add(n, std::memory_order_relaxed);
    };
    co_await api->LoadDownloadAsync(base, token, std::move(progress), Util::CancelToken());
  }
}

int Download(const Util::Url& server, int count) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto api = Client(server);
  const Api::StartInfo session = Session(*api, server);
  // Needs the session first, since the port comes from it.
  const Util::Url base = Collectors::BufferbloatCollector::LoadBase(server, session.ProbePort);
  auto counted = std::make_shared<std::atomic<std::int64_t>>(0);
  const double cpu0 = CpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  // The closure captures by reference and must outlive its coroutine; it does, as RunSync blocks
  // here until both workers end. If one throws, && cancels the other and the exception leaves
  // Download before anything is printed.
  auto both = [&]() -> asio::awaitable<void> {
    co_await (Downloads(api, base, session.TokenText(), count, counted) &&
              Downloads(api, base, session.TokenText(), count, counted));
  };
  Util::RunSync(both());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // CPU time can exceed the wall time: two threads busy for 3 s count as 6 s.
  std::printf("%lld %.3f %.3f\n", static_cast<long long>(counted->load()), seconds, CpuSeconds() - cpu0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a connection the peer has closed could kill the process instead of
  // failing with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  try {
    // A lambda, so that argv[2] is read only after the argc tests below have passed.
    const auto server = [&] {
      auto url = Util::ParseOptionUrl(argv[2]);
      if (!url) throw std::invalid_argument(std::string("not a server URL: ") + argv[2]);
      return *url;
    };
    if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return Run(server());
    if (argc >= 4 && std::strcmp(argv[1], "download") == 0) return Download(server(), std::atoi(argv[3]));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zc_speed_bench: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: zc_speed_bench run SERVER_URL | download SERVER_URL COUNT\n");
  return 2;
}
