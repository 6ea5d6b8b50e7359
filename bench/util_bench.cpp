// Text helpers on tool-sized output: validating and repairing UTF-8, counting code points.
#include <benchmark/benchmark.h>

#include <string>

#include "util/text.h"

namespace {

using namespace Halvorn::Client::Util;

// Repeats whole lines until the size is reached, so no multi-byte character is cut and the text
// may run slightly over: 4096 asked for gives 68 lines of 61 bytes, 4148 in all. The benchmarks
// therefore count s.size(), not the size requested.
std::string Sample(std::size_t bytes, bool withInvalid) {
  std::string line = "64 bytes from 192.0.2.1: icmp_seq=1 ttl=64 time=0.042 ms \xE2\x9C\x93\n";
  // Two kinds of damage: 0xFF never occurs in UTF-8, and 0xC3 opens a two-byte sequence that the
  // newline breaks off.
  if (withInvalid) line += "bad\xFF\xC3\n";
  std::string s;
  while (s.size() < bytes) s += line;
  return s;
}

void BM_ToValidUtf8_Valid(benchmark::State& state) {
  std::string s = Sample(static_cast<std::size_t>(state.range(0)), false);
  for (auto _ : state) benchmark::DoNotOptimize(ToValidUtf8(s));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_ToValidUtf8_Valid)->Arg(64 << 10)->Arg(3 << 20);

void BM_ToValidUtf8_Invalid(benchmark::State& state) {
  std::string s = Sample(static_cast<std::size_t>(state.range(0)), true);
  for (auto _ : state) benchmark::DoNotOptimize(ToValidUtf8(s));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_ToValidUtf8_Invalid)->Arg(64 << 10)->Arg(3 << 20);

void BM_CodePointCount(benchmark::State& state) {
  // The three-byte check mark makes bytes and code points differ: 4148 bytes hold 4012 code
  // points.
  std::string s = Sample(4096, false);
  for (auto _ : state) benchmark::DoNotOptimize(CodePointCount(s));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.size()));
}
BENCHMARK(BM_CodePointCount);

}  // namespace

BENCHMARK_MAIN();
