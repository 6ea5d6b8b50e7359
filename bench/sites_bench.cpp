// The website checks' step as a program, for bench/sites_bench.sh.
//
//   zc_sites_bench HOST...   runs the step with the named HOSTs (the built-in sites follow) and
//                            prints one line "step WALL_MS CPU_MS", then one line per record:
//                            "site HOST OK TOTAL_MS CONNECT_MS TLS_MS"
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> hosts(argv + 1, argv + argc);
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
