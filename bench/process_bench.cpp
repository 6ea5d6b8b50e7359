// Process runner overhead: spawning and reaping /bin/true through Proc::RunAsync (pipes,
// process group, exit watch, strand, coroutine hand-off) against a bare posix_spawn +
// waitpid loop. Target: the runner within 1.5x of the bare loop.
//
// Figures on the 15-core build VM while other builds ran (load average about 16), Release,
// medians of 5 repetitions, wall time per tool:
//   bare posix_spawn + waitpid        791 us
//   runner, default pool (4 threads) 1171 us   (1.48x)
//   runner, --pool-threads=1         1003 us   (1.39x against 723 us in that run)
//   runner, 8 at once                 297 us per tool (2379 us per batch)
// The runner's extra cost is thread wake-ups (pipe, pidfd and pool hand-offs), which are
// dear in a VM; its own CPU work is a few tens of microseconds.
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "util/async.h"
#include "util/process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using namespace Halvorn::Client::Util;

constexpr const char* True = "/bin/true";

// CPU time of the whole process (every thread) and of its reaped children, in µs: the
// runner's own cost apart from the scheduler's wake-up latency on a busy machine.
struct CpuClock {
  static double Now(int who) {
    rusage u{};
    getrusage(who, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  }
  double self = Now(RUSAGE_SELF), children = Now(RUSAGE_CHILDREN);
  void Report(benchmark::State& state) const {
    double n = static_cast<double>(state.iterations());
    state.counters["self_cpu_us"] = (Now(RUSAGE_SELF) - self) / n;
    state.counters["child_cpu_us"] = (Now(RUSAGE_CHILDREN) - children) / n;
  }
};

void BM_BareSpawnWaitpid(benchmark::State& state) {
  char* argv[] = {const_cast<char*>(True), nullptr};
  CpuClock cpu;
  for (auto _ : state) {
    pid_t pid;
    if (posix_spawn(&pid, True, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
  cpu.Report(state);
}
BENCHMARK(BM_BareSpawnWaitpid)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RunnerSpawnAndReap(benchmark::State& state) {
  RunSync(Proc::RunAsync(True, {}, 10s, {}));  // warm the pool
  CpuClock cpu;
  for (auto _ : state) {
    auto r = RunSync(Proc::RunAsync(True, {}, 10s, {}));
    if (!r || !r->Ok()) {
      state.SkipWithError("run failed");
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  cpu.Report(state);
}
BENCHMARK(BM_RunnerSpawnAndReap)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight tools at once, as a phase of checks starts them: wall time per tool.
void BM_RunnerEightConcurrent(benchmark::State& state) {
  RunSync(Proc::RunAsync(True, {}, 10s, {}));
  for (auto _ : state) {
    std::vector<std::future<std::optional<Proc::Result>>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(asio::co_spawn(PoolExecutor(), Proc::RunAsync(True, {}, 10s, {}),
                                    asio::use_future));
    for (auto& f : runs) benchmark::DoNotOptimize(f.get());
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
BENCHMARK(BM_RunnerEightConcurrent)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The fixed cost of handing a coroutine to the pool and waiting for it from this thread.
void BM_RunSyncHop(benchmark::State& state) {
  for (auto _ : state) {
    int v = RunSync([]() -> asio::awaitable<int> { co_return 1; }());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_RunSyncHop)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// --pool-threads=N sets the worker pool's size (before its first use).
int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.rfind("--pool-threads=", 0) == 0)
      SetWorkerPoolThreads(static_cast<unsigned>(std::stoul(std::string(a.substr(15)))));
    else
      rest.push_back(argv[i]);
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
