// Process runner overhead: spawning and reaping /bin/true through Proc::RunAsync (pipes,
// process group, exit watch, strand, coroutine hand-off) against a bare posix_spawn +
// waitpid loop. Target: the runner within 1.5x of the bare loop.
//
// Figures on the 15-core build VM (shared with other builds, load average 3-6), Release,
// medians of 5 repetitions, wall time per tool:
//   bare posix_spawn + waitpid                        750-830 us
//   runner from a coroutine, pool of 1 / 2 / 4 threads   ~1000 / ~1200 / ~1330 us
//   runner through RunSync (main thread), pool of 4       1240-1400 us
//   runner, 8 at once, pool of 4                          ~300 us per tool
// That is 1.2x / 1.5x / 1.65x; under heavy load (average 15+) the 4-thread ratio reached
// 2x. The runner's own work is small; the difference is thread wake-ups (the exit and the
// pipes end on the reactor thread, hand-offs between pool threads), which are dear on
// this VM and grow with the pool's size.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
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

// The same bare loop in a process whose worker pool is running (as in the program): a
// vfork child shares the parent's memory map, so other live threads make spawning dearer.
void BM_BareSpawnWaitpidPoolRunning(benchmark::State& state) {
  RunSync(Proc::RunAsync(True, {}, 10s, {}));
  BM_BareSpawnWaitpid(state);
}
BENCHMARK(BM_BareSpawnWaitpidPoolRunning)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// As the checks call it: from a coroutine already on the pool, ten tools one after the
// other per batch; the time shown is per tool (the one hand-off from this thread to the
// pool is shared by the ten).
void BM_RunnerFromCoroutine(benchmark::State& state) {
  constexpr int Batch = 10;
  RunSync(Proc::RunAsync(True, {}, 10s, {}));
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    bool ok = RunSync([]() -> asio::awaitable<bool> {
      for (int i = 0; i < Batch; ++i) {
        auto r = co_await Proc::RunAsync(True, {}, 10s, {});
        if (!r || !r->Ok()) co_return false;
      }
      co_return true;
    }());
    if (!ok) {
      state.SkipWithError("run failed");
      break;
    }
    std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(elapsed.count() / Batch);
  }
}
BENCHMARK(BM_RunnerFromCoroutine)->Unit(benchmark::kMicrosecond)->UseManualTime();

// Eight tools at once, as a phase of checks starts them: wall time per tool.
void BM_RunnerEightConcurrent(benchmark::State& state) {
  RunSync(Proc::RunAsync(True, {}, 10s, {}));
  for (auto _ : state) {
    std::vector<std::future<std::optional<Proc::Result>>> runs;
    for (int i = 0; i < 8; ++i)
      runs.push_back(asio::co_spawn(LoopExecutor(), Proc::RunAsync(True, {}, 10s, {}), asio::use_future));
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

int main(int argc, char** argv) {
  std::vector<char*> rest(argv, argv + argc);
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
