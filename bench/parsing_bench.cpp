// Throughput of the tool-output parsers on large captured-form inputs.
//
//   zc_parsing_bench --benchmark_filter=ReplyTimes
//
// Each benchmark runs at 1x and 10x input size, so the cost per byte can be
// compared across sizes (it should stay flat: parsing is linear).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "parsing/neighbour_parsers.h"
#include "parsing/patterns.h"
#include "parsing/ping_parsers.h"
#include "parsing/traceroute_parser.h"
#include "util/text.h"

namespace {

using namespace Halvorn::Client::Parsing;

// Appends every piece in turn (plain appends keep GCC's -Wrestrict quiet).
template <class... Pieces>
void Append(std::string& text, const Pieces&... pieces) {
  (text.append(pieces), ...);
}

// A macOS ping capture: replies with a timeout now and then, and the summary.
std::string PingOutput(int lines) {
  std::string text = "PING 1.1.1.1 (1.1.1.1): 56 data bytes\n";
  int received = 0;
  for (int i = 0; i < lines; ++i) {
    // One probe in fifty times out, and the registered sizes are multiples of 50, so the loss is
    // exactly the 2.0% written as fixed text in the summary: 10'000 lines give 9800 replies. A
    // different interval needs that text changed too.
    if (i % 50 == 49) {
      Append(text, "Request timeout for icmp_seq ", std::to_string(i), "\n");
      continue;
    }
    ++received;
    // The fraction starts at 100, so it has three digits without padding: i = 905 gives
    // time=12.105.
    Append(text, "64 bytes from 1.1.1.1: icmp_seq=", std::to_string(i), " ttl=57 time=", std::to_string(10 + i % 7),
           ".", std::to_string(100 + i % 900), " ms\n");
  }
  Append(text, "\n--- 1.1.1.1 ping statistics ---\n", std::to_string(lines), " packets transmitted, ",
         std::to_string(received), " packets received, 2.0% packet loss\n");
  return text;
}

// A macOS `arp -an` listing with a few incomplete entries.
std::string ArpListing(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i) {
    // The two low bytes of the index become the middle octets: entry 300 is 10.1.44.1. Addresses
    // repeat from entry 65536 on, which the 100'000 run reaches; the MAC's fourth byte then tells
    // the entries apart.
    const int a = (i >> 8) & 0xff, b = i & 0xff;
    Append(text, "? (10.", std::to_string(a), ".", std::to_string(b), ".1) at ");
    if (i % 20 == 19) {
      text += "(incomplete)";
    } else {
      char mac[32];
      // Plain %x leaves out leading zeros, as macOS arp does, so entry 300 reads a4:83:e7:0:1:2c
      // and the parser meets one-digit octets.
      std::snprintf(mac, sizeof mac, "a4:83:e7:%x:%x:%x", (i >> 16) & 0xff, a, b);
      text += mac;
    }
    Append(text, " on en", std::to_string(i % 3), " ifscope [ethernet]\n");
  }
  return text;
}

// A traceroute listing in which each fifth hop stays silent. The benchmark asks for far more hops
// than the 30 in the header, so hop numbers grow to five or six digits.
std::string TracerouteOutput(int hops) {
  std::string text = "traceroute to 1.1.1.1 (1.1.1.1), 30 hops max, 52 byte packets\n";
  for (int i = 1; i <= hops; ++i) {
    if (i % 5 == 0) {
      Append(text, " ", std::to_string(i), "  * * *\n");
    } else {
      Append(text, " ", std::to_string(i), "  10.0.", std::to_string(i % 250), ".1  2.345 ms  1.876 ms  1.902 ms\n");
    }
  }
  return text;
}

void BM_PingReplyTimes(benchmark::State& state) {
  // The text is built before the loop, where the timer is not yet running, so only parsing is
  // measured.
  const std::string text = PingOutput(static_cast<int>(state.range(0)));
  std::size_t count = 0;
  for (auto _ : state) {
    auto times = PingParsers::ParseReplyTimes(text);
    count = times.size();
    // Without this the compiler could drop work whose result is unused. The vector is freed inside
    // the iteration, so its release is timed too.
    benchmark::DoNotOptimize(times.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  // Shows how many replies the last pass found, a check that the parser really matched the lines.
  state.counters["replies"] = static_cast<double>(count);
}
BENCHMARK(BM_PingReplyTimes)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The monitor's path: one line at a time as the tool prints it.
void BM_PingReplyLines(benchmark::State& state) {
  const std::string text = PingOutput(static_cast<int>(state.range(0)));
  // Split once, outside the timed loop: the figure is for ParseReplyLine alone, though the byte
  // rate still counts the whole text.
  const auto lines = Halvorn::Client::Util::SplitLinesKeepCr(text);
  for (auto _ : state) {
    // Summing the sequence numbers makes each parsed result count; lines that yield no reply add
    // nothing.
    std::int64_t seqSum = 0;
    for (const auto line : lines)
      if (const auto r = PingParsers::ParseReplyLine(line)) seqSum += r->Sequence;
    benchmark::DoNotOptimize(seqSum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PingReplyLines)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_PingSummary(benchmark::State& state) {
  const std::string text = PingOutput(static_cast<int>(state.range(0)));
  // The statistics stand at the very end of the text, behind all the reply lines.
  for (auto _ : state) benchmark::DoNotOptimize(PingParsers::ParseSummary(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PingSummary)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_MacArp(benchmark::State& state) {
  const std::string text = ArpListing(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto entries = NeighbourParsers::ParseMacArp(text);
    benchmark::DoNotOptimize(entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MacArp)->Arg(1'000)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_Traceroute(benchmark::State& state) {
  const std::string text = TracerouteOutput(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto hops = TracerouteParser::Parse(text);
    benchmark::DoNotOptimize(hops.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Traceroute)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
