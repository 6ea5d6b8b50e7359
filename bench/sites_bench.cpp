// The website checks' step as a program, for bench/sites_bench.sh.
//
//   zc_sites_bench [--compute-threads N] HOST...
//                            runs the step with the named HOSTs (the built-in sites follow) and
//                            prints one line "step WALL_MS CPU_MS", then one line per record:
//                            "site HOST OK TOTAL_MS CONNECT_MS TLS_MS"
//
// N (0-16) is the compute pool's size, where the TLS handshakes' CPU runs; 0 runs it on the
// loop. Without the option, ZC_COMPUTE_THREADS sets it; without either, the program's default.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "collectors/sites_collector.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"
#include "util/cancel.h"

namespace {

using namespace Halvorn::Client;

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The pool size asked for by the option (taken out of `args`) or the environment.
std::optional<unsigned> ComputeThreads(std::vector<std::string>& args) {
  std::optional<std::string> text;
  if (const char* env = std::getenv("ZC_COMPUTE_THREADS"); env && *env) text = env;
  if (args.size() >= 2 && args[0] == "--compute-threads") {
    text = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  if (!text) return std::nullopt;
  char* end = nullptr;
  const unsigned long n = std::strtoul(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || n > 16) {
    std::fprintf(stderr, "zc_sites_bench: the compute threads are a number 0-16, not \"%s\"\n", text->c_str());
    std::exit(2);
  }
  return static_cast<unsigned>(n);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hosts(argv + 1, argv + argc);
  if (const auto threads = ComputeThreads(hosts)) Util::SetComputeThreads(*threads);
  auto system = std::make_shared<const Platform::System>();
  // The pool and the TLS library start before the clock does, as in a run where earlier
  // steps have used them.
  Util::RunSync(Util::Delay(std::chrono::milliseconds(1), Util::CancelToken()));
  const double cpu0 = CpuMs();
  const auto t0 = std::chrono::steady_clock::now();
  auto records = Util::RunSync(Collectors::SitesCollector::CollectAsync(
      system, hosts, false, "Mozilla/5.0 (compatible; ZelvraCheck/1.0)", Util::CancelToken()));
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuMs() - cpu0;
  std::printf("step %.1f %.1f\n", wall, cpu);
  for (const auto& r : records)
    std::printf("site %s %d %.1f %.1f %.1f %s\n", r.Host.value_or("-").c_str(), r.Ok ? 1 : 0, r.TotalMs.value_or(-1),
                r.ConnectMs.value_or(-1), r.TlsMs.value_or(-1), r.Error.value_or("-").c_str());
  return 0;
}
