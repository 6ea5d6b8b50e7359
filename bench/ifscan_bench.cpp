// The Linux interface scan against `ip -j addr` plus `ip -j route`, in the network
// namespace it runs in (bench/ifscan_bench.sh builds the namespaces). Prints one line:
//   interfaces=N scan_median_ms=... scan_min_ms=... ip_median_ms=... ip_min_ms=...
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "collectors/interfaces_collector.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/async.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace C = Halvorn::Client::Collectors;
namespace U = Halvorn::Client::Util;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs the tool with its output on /dev/null and waits for it.
void Spawn(std::vector<const char*> argv) {
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, const_cast<char* const*>(argv.data()), environ) == 0)
    waitpid(pid, nullptr, 0);
  posix_spawn_file_actions_destroy(&actions);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 50;
  auto system = Halvorn::Client::Platform::MakeSystem();
  // Warm-up: the worker pool, the page cache of /sys.
  C::InterfaceScan scan = U::RunSync(C::InterfacesCollector::CollectAsync(system, {}));
  std::vector<double> scanMs, ipMs;
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    scan = U::RunSync(C::InterfacesCollector::CollectAsync(system, {}));
    scanMs.push_back(Ms(Clock::now() - t0));
  }
  for (int i = 0; i < reps; ++i) {
    auto t0 = Clock::now();
    Spawn({"/usr/sbin/ip", "-j", "addr"});
    Spawn({"/usr/sbin/ip", "-j", "route"});
    ipMs.push_back(Ms(Clock::now() - t0));
  }
  std::printf("kept=%zu scan_median_ms=%.3f scan_min_ms=%.3f ip_median_ms=%.3f ip_min_ms=%.3f\n",
              scan.Interfaces.size(), Median(scanMs), *std::min_element(scanMs.begin(), scanMs.end()), Median(ipMs),
              *std::min_element(ipMs.begin(), ipMs.end()));
  return 0;
}
