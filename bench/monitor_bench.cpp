// Monitor mode's cost (bench/monitor_bench.sh runs this). Not a Google Benchmark: each mode
// prints "name value unit" lines and whether its target is met.
//
//   monitor_bench simulated [MINUTES]  a six-target watch on the simulated timeline (default
//                                      10 min): CPU and memory, extrapolated to 24 h
//   monitor_bench day                  six recorders holding 24 h of samples: their memory,
//                                      one status refresh, the end-of-watch result
//   monitor_bench real SECONDS         a real six-target watch with the ICMP engine on
//                                      loopback addresses (inside a namespace; needs root)
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "console/fake_terminal.h"
#include "console/ui.h"
#include "monitor/monitor_mode.h"
#include "monitor/monitor_sim.h"
#include "platform/icmp_echo_linux.h"
#include "platform/system.h"
#include "util/async.h"

using namespace Halvorn::Client;
using namespace ZcMonitorTest;
using Steady = std::chrono::steady_clock;

namespace {

// Counts user and system time over all threads of the process, so work on the pool is included.
// The modes use the difference of two readings.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Resident memory now, in MB (from /proc/self/statm).
double RssMb() {
  // The first two fields of statm are the total and the resident size, both in pages. With
  // 4096-byte pages, 2560 resident pages give 10 MB. If the file can't be opened or read, the
  // result is 0.
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Prints the outcome and nothing more: a missed target does not change the exit code, so a script
// has to read the text.
void Verdict(bool met, const char* what) { std::printf("  target %s: %s\n", met ? "met" : "NOT met", what); }

// Six targets: router (both families), the two check servers, the public address, DNS.
M::MonitorMode::Environment SixTargets(std::shared_ptr<Platform::Clock> clock, std::shared_ptr<M::Pinger> pinger,
                                       std::vector<std::string> addresses) {
  // The list must hold five addresses in a fixed order: the router's IPv4 and IPv6, the check
  // server's IPv4 and IPv6, then the DNS server. Scan and Lookup are coroutine lambdas that read
  // their own captured copy of it, so the closures inside env must outlive any call still running.
  M::MonitorMode::Environment env;
  env.Clock = std::move(clock);
  env.Pinger = std::move(pinger);
  env.Scan = [addresses](Util::CancelToken) -> asio::awaitable<Collectors::InterfaceScan> {
    Collectors::InterfaceScan scan;
    C::NetworkInterfaceInfo lo;
    lo.Addresses = std::vector<std::optional<std::string>>{"::1/128"};
    scan.Interfaces.push_back(lo);
    scan.GatewayAddresses = {asio::ip::make_address(addresses[0]), asio::ip::make_address(addresses[1])};
    scan.DnsServerAddresses = {asio::ip::make_address(addresses[4])};
    co_return scan;
  };
  env.Lookup = [addresses](std::string, int family,
                           Util::CancelToken) -> asio::awaitable<std::vector<asio::ip::address>> {
    // The host name is ignored; the family alone picks the answer: 6 gives the fourth address, any
    // other value the third.
    std::vector<asio::ip::address> found{asio::ip::make_address(family == 6 ? addresses[3] : addresses[2])};
    co_return found;
  };
  return env;
}

// The names need not exist in any DNS, since the Lookup built by SixTargets answers without
// looking at them.
M::WatchServers Options() {
  M::WatchServers o;
  o.Server4.Host = "v4.bench.test";
  o.Server6.Host = "v6.bench.test";
  return o;
}

int Simulated(int minutes) {
  auto clock = std::make_shared<FakeClock>();
  // The pinger shares the clock that Simulate is given below, so its answers follow simulated
  // time. The script drops echoes 0 to 3 of each 97, then 97 to 100, and so on; the others take 10
  // to 16 ms.
  auto pinger = std::make_shared<FakePinger>(clock);
  // Short bursts of loss now and then, so the outage arithmetic has work to do.
  for (const char* a : {"10.0.0.1", "fd00::1", "198.51.100.7", "2001:db8::7", "1.1.1.1", "10.0.0.53"})
    pinger->Scripts[a].Rtt = [](int i) { return i % 97 < 4 ? std::nullopt : std::optional<double>(10.0 + i % 7); };
  auto env = SixTargets(clock, pinger, {"10.0.0.1", "fd00::1", "198.51.100.7", "2001:db8::7", "10.0.0.53"});
  // The screen output goes to a fake terminal, so drawing on a real one is not part of the cost.
  auto terminal = std::make_shared<ConsoleUi::Testing::FakeTerminal>();
  ConsoleUi::Ui ui(terminal, false, false);
  const M::WatchServers options = Options();
  // Neither source is cancelled here, so the watch runs for its full length.
  Util::CancelSource stop, run;
  // Read after the set-up, so the environment, terminal and pinger are not charged to the watch.
  const double rss0 = RssMb(), cpu0 = CpuSeconds();
  const auto wall0 = Steady::now();
  auto result = Simulate(
      *clock, M::MonitorMode::RunAsync(env, std::chrono::minutes(minutes), options, ui, stop.Token(), run.Token()));
  const double cpu = CpuSeconds() - cpu0;
  const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
  // Scales by simulated time, not wall time: 0.05 s of CPU for 10 minutes gives 0.3 s per hour.
  const double perHour = cpu * 60.0 / minutes;
  std::printf("simulated_minutes %d min\n", minutes);
  std::printf("simulated_targets %zu targets\n", result.Targets->size());
  std::printf("simulated_outages %zu outages\n", result.Outages->size());
  std::printf("simulated_cpu %.3f s\n", cpu);
  std::printf("simulated_wall %.3f s\n", wall);
  std::printf("simulated_cpu_per_hour %.3f s\n", perHour);
  std::printf("simulated_rss_growth %.2f MB\n", RssMb() - rss0);
  Verdict(perHour < 2.0, "watch machinery under 2 s of CPU per hour (one timer a second, status every 3 s)");
  return 0;
}

int Day() {
  constexpr std::int32_t Samples = 86400;
  // Taken before the first recorder exists, so the later difference covers the recorders and their
  // samples.
  const double rss0 = RssMb();
  std::vector<std::shared_ptr<M::Recorder>> recorders;
  FakeClock clock;
  for (int t = 0; t < 6; ++t) {
    auto r = std::make_shared<M::Recorder>(Samples + 60);
    r->MarkStarted(clock.Now());
    // Seconds that fail the test are left unrecorded, which makes the losses. The shift by t
    // staggers them: target 0 first misses seconds 0 to 3, target 1 seconds 84 to 87.
    for (std::int32_t i = 0; i < Samples; ++i)
      if ((i + t * 13) % 97 >= 4) r->Record(i, 10.0 + i % 7);
    // The fake clock is not moved while the samples go in, so the end of the day is passed to the
    // recorder explicitly.
    r->Tick(clock.Now() + std::chrono::seconds(Samples));
    recorders.push_back(r);
  }
  // Read while the recorders still hold their samples and before the target lists and snapshots
  // add memory of their own.
  const double rss = RssMb() - rss0;
  std::vector<M::MonitorMode::Target> targets;
  for (const char* a : {"10.0.0.1", "fd00::1", "198.51.100.7", "2001:db8::7", "1.1.1.1", "10.0.0.53"})
    M::MonitorMode::AddTarget(targets, true, "public", asio::ip::make_address(a));
  // Copied in target order; MergeOutages below takes these records together with the series.
  std::vector<C::MonitorTarget> records;
  for (auto& t : targets) records.push_back(t.Record);
  const C::Instant start = clock.UtcNow();

  std::vector<double> refresh;
  std::size_t outages = 0;
  // A refresh is timed as a whole: snapshot, outage count and status text. Sixty rounds give a
  // median that one slow round hardly moves.
  for (int k = 0; k < 60; ++k) {
    const auto t0 = Steady::now();
    const auto series = M::MonitorMode::Snapshot(recorders, std::chrono::seconds(Samples), false);
    outages = M::MonitorMath::CountOutages(series);
    const auto text =
        M::MonitorMode::StatusText(std::chrono::seconds(Samples), std::chrono::hours(24), targets, series, outages);
    refresh.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    // An empty status line would make the timing meaningless, so the mode ends with a failure
    // code.
    if (text.empty()) return 1;
  }
  std::sort(refresh.begin(), refresh.end());
  // With 60 sorted values this is index 30, the upper of the two middle ones.
  const double median = refresh[refresh.size() / 2];

  // Times the end-of-watch work once, from a new snapshot through the buckets to the merged
  // outages.
  const auto e0 = Steady::now();
  const auto series = M::MonitorMode::Snapshot(recorders, std::chrono::seconds(Samples + 1));
  const auto end = start + std::chrono::seconds(Samples);
  const auto length = M::MonitorMath::BucketSize(end - start);
  const auto buckets = M::MonitorMath::BuildBuckets(start, end, 1000, length, series);
  const auto merged = M::MonitorMath::MergeOutages(start, 1000, records, series);
  const double result = std::chrono::duration<double, std::milli>(Steady::now() - e0).count();

  std::printf("day_samples_per_target %d samples\n", Samples);
  std::printf("day_recorders_rss %.2f MB\n", rss);
  std::printf("day_status_refresh_median %.3f ms\n", median);
  std::printf("day_status_refresh_max %.3f ms\n", refresh.back());
  std::printf("day_outages %zu outages\n", outages);
  std::printf("day_result %.3f ms (%zu buckets, %zu outages)\n", result, buckets.size(), merged.size());
  // One refresh in 3 s makes 1200 an hour, and the division turns ms into s: a median of 2 ms
  // gives 2.4 s.
  std::printf("day_status_cpu_last_hour %.3f s\n", median * 1200 / 1000.0);
  Verdict(median < 5.0, "status refresh at 24 h of samples under 5 ms");
  Verdict(rss < 20.0, "six targets of 86,400 samples under 20 MB");
  return 0;
}

int Real(int seconds) {
  auto system = std::make_shared<Platform::System>();
  system->Os = Platform::OsKind::Linux;
  system->Icmp = Platform::MakeLinuxIcmpEcho();
  // The environment and the pinger get the same clock, so both measure time on one timeline.
  auto clock = Platform::MakeSystemClock();
  auto env = SixTargets(clock, M::MakeEnginePinger(system, clock),
                        {"127.0.0.2", "::1", "127.0.0.4", "fd00:53::1", "127.0.0.5"});
  auto terminal = std::make_shared<ConsoleUi::Testing::FakeTerminal>();
  ConsoleUi::Ui ui(terminal, false, false);
  const M::WatchServers options = Options();
  Util::CancelSource stop, run;
  const double rss0 = RssMb(), cpu0 = CpuSeconds();
  // Blocks for the real length of the watch, unlike the simulated mode; cancellation is not used
  // here either.
  auto result = Util::RunSync(
      M::MonitorMode::RunAsync(env, std::chrono::seconds(seconds), options, ui, stop.Token(), run.Token()));
  const double cpu = CpuSeconds() - cpu0;
  // Adds up the cells of all buckets, so the echo counts come from the finished result and not
  // from the pinger.
  int sent = 0, received = 0;
  for (const auto& b : C::Present(result.Buckets))
    for (const auto& c : C::Present(b.Cells)) sent += c.Sent, received += c.Received;
  // Scales to an hour: 0.01 s of CPU in a 30 s watch gives 1.2 s.
  const double perHour = cpu * 3600.0 / seconds;
  std::printf("real_seconds %d s\n", seconds);
  std::printf("real_targets %zu targets\n", result.Targets->size());
  std::printf("real_echoes %d sent %d received\n", sent, received);
  std::printf("real_cpu %.4f s\n", cpu);
  std::printf("real_cpu_per_hour %.3f s\n", perHour);
  std::printf("real_rss_growth %.2f MB\n", RssMb() - rss0);
  Verdict(perHour < 2.0, "a real six-target watch under 2 s of CPU per hour");
  return 0;
}

}  // namespace

// A missing or unknown mode, or real without its seconds, ends at the usage text with code 2.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "simulated") return Simulated(argc > 2 ? std::atoi(argv[2]) : 10);
  if (mode == "day") return Day();
  if (mode == "real" && argc > 2) return Real(std::atoi(argv[2]));
  std::fprintf(stderr, "usage: monitor_bench simulated [MINUTES] | day | real SECONDS\n");
  return 2;
}
