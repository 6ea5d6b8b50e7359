// The Linux interface scan against `ip -j addr` plus `ip -j route`, in the network
// namespace it runs in (bench/ifscan_bench.sh builds the namespaces). The scan runs twice
// over: as the program does it (the kernel's link dump) and reading every property from
// /sys/class/net file by file (how the fixture trees are read, and how the scan read the
// system before the dump). Prints one line:
//   kept=N records_equal=yes|no scan_{min,median,max}_ms=... files_{...}_ms=... ip_{...}_ms=...
// With a third argument, writes the kept records of both kinds as JSON to ARG.dump.json and
// ARG.files.json.
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "collectors/interfaces_collector.h"
#include "contract/json.h"
#include "contract/report.h"
#include "platform/linux_sources.h"
#include "platform/system.h"
#include "util/async.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace C = Halvorn::Client::Collectors;
namespace P = Halvorn::Client::Platform;
namespace U = Halvorn::Client::Util;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Spread {
  double Min = 0, Median = 0, Max = 0;
};

Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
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

C::InterfaceScan Scan(const std::shared_ptr<const P::System>& system) {
  return U::RunSync(C::InterfacesCollector::CollectAsync(system, {}));
}

// The kept records as one JSON text, one record after the other.
std::string Records(const C::InterfaceScan& scan) {
  std::string out;
  for (const auto& i : scan.Interfaces) out += Halvorn::Contracts::WriteIndented(i) + "\n";
  return out;
}

double Time(auto&& work) {
  auto t0 = Clock::now();
  work();
  return Ms(Clock::now() - t0);
}

}  // namespace

int main(int argc, char** argv) {
  const int reps = argc > 1 ? std::max(3, std::atoi(argv[1])) : 50;
  auto system = P::MakeSystem();
  if (std::getenv("ZC_IFSCAN_PROFILE") != nullptr) {  // the program's scan alone, for a profiler
    for (int i = 0; i < reps; ++i) Scan(system);
    return 0;
  }
  auto files = std::make_shared<P::System>(*system);
  files->Interfaces = P::MakeLinuxInterfaceSource("/", P::ListSystemLinks);

  // Warm-up (the worker pool, the page cache of /sys), and the records of both kinds. The
  // counters move with the links' own IPv6 chatter after they come up, so a difference is
  // read again, a little later, before it counts.
  std::string dumped, filed;
  bool equal = false;
  for (int attempt = 0; attempt < 20 && !equal; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    dumped = Records(Scan(system));
    filed = Records(Scan(files));
    equal = dumped == filed;
  }
  if (argc > 2) {
    std::ofstream(std::string(argv[2]) + ".dump.json") << dumped;
    std::ofstream(std::string(argv[2]) + ".files.json") << filed;
  }

  // The three take turns, so that the machine's load weighs on each alike.
  std::size_t kept = 0;
  std::vector<double> scanMs, fileMs, ipMs;
  for (int i = 0; i < reps; ++i) {
    scanMs.push_back(Time([&] { kept = Scan(system).Interfaces.size(); }));
    fileMs.push_back(Time([&] { Scan(files); }));
    ipMs.push_back(Time([] {
      Spawn({"/usr/sbin/ip", "-j", "addr"});
      Spawn({"/usr/sbin/ip", "-j", "route"});
    }));
  }
  const Spread scan = SpreadOf(scanMs), file = SpreadOf(fileMs), ip = SpreadOf(ipMs);
  std::printf(
      "kept=%zu records_equal=%s scan_min_ms=%.3f scan_median_ms=%.3f scan_max_ms=%.3f files_min_ms=%.3f "
      "files_median_ms=%.3f files_max_ms=%.3f ip_min_ms=%.3f ip_median_ms=%.3f ip_max_ms=%.3f\n",
      kept, equal ? "yes" : "no", scan.Min, scan.Median, scan.Max, file.Min, file.Median, file.Max, ip.Min, ip.Median,
      ip.Max);
  return equal ? 0 : 1;
}
