// Speed of the report contract's JSON: compact and indented writing and typed reading of a
// large report, beside nlohmann::json dumping and parsing the same document.
#include <benchmark/benchmark.h>

#include <string>

#include "contract/json.h"
#include "contract/report.h"

#ifdef ZC_HAVE_NLOHMANN
#include <nlohmann/json.hpp>
#endif

namespace {

using namespace Halvorn::Contracts;

// Counts from a fixed start, not from the current time, so the report holds the same instants on
// every run. At(86400 * 90) is 30 May 2025, 08:00.
Instant At(int seconds) { return *Instant::FromParts(2025, 3, 1, 8, 0, 0) + std::chrono::seconds(seconds); }

// 200 sites, 50 pings, 30 traceroutes of 30 hops, a 24 h monitor result of 720 buckets x 6 cells.
DiagnosticReport LargeReport() {
  // Every value below comes from constants and loop counters, so the text size stays equal between
  // runs and their figures can be compared.
  DiagnosticReport r;
  r.Collector->Kind = "macos";
  r.Collector->Version = "1.0.0";
  r.Collector->Os = "macOS 14.5 (23F79) arm64";
  r.Collector->UserAgent = "ZelvraCheck/1.0.0 (macOS 14.5 (23F79) arm64)";
  r.Collector->TimeZone = "Europe/Berlin";
  r.Collector->DeviceTimeUtc = At(0);
  // A reference into r: whatever is added through c lands in the report that is returned.
  auto& c = *r.Client;
  c.Ipv4Reachable = true;
  c.Ipv6Reachable = true;
  c.PreferredIpVersion = 6;
  c.Tokens->push_back("7f3c9a2b1d");
  c.DnsToken = "7f3c9a2b1d";
  for (int i = 0; i < 200; ++i) {
    SiteCheck s;
    s.Host = "site" + std::to_string(i) + ".example.com";
    // The family follows the parity of i, and the address below uses the same test, so the two
    // agree: site 3 gets version 6 and 2001:db8::3.
    s.IpVersion = i % 2 ? 6 : 4;
    s.ObservedBy = "app";
    s.Common = i < 20;
    // Sites 0, 17, 34 and so on up to 187 are marked as failed, 12 of the 200.
    s.Ok = i % 17 != 0;
    s.StageReached = "http";
    s.Addresses->push_back(i % 2 ? "2001:db8::" + std::to_string(i) : "192.0.2." + std::to_string(i % 250));
    s.ConnectedAddress = *s.Addresses->front();
    // Steps of 0.1 are not exact in binary, so the writer also meets doubles that can need many
    // digits, beside short ones such as 20.7.
    s.DnsMs = 12.3 + i * 0.1;
    s.ConnectMs = 20.7;
    s.TlsMs = 45.25;
    s.HttpMs = 80.1;
    s.TotalMs = 158.35 + i;
    s.HttpStatus = 200;
    s.CertificateSubject = "CN=site" + std::to_string(i) + ".example.com";
    s.CertificateIssuer = "CN=Example Issuing CA 2, O=Example Trust Services, C=US";
    s.CertificateExpiresUtc = At(86400 * 90);
    s.CertificatePrivateRoot = false;
    s.CertificateRoot = "CN=Example Root CA, O=Example Trust Services, C=US";
    s.ServerHeader = "nginx";
    // Set on every fifth site, 40 in all; on the others the field is left unset, so both cases
    // occur in the text.
    if (i % 5 == 0) s.Location = "https://www.site" + std::to_string(i) + ".example.com/";
    c.Sites->push_back(std::move(s));
  }
  for (int i = 0; i < 50; ++i) {
    PingResult p;
    p.Target = "198.51.100." + std::to_string(i);
    p.Label = i == 0 ? "gateway" : "public";
    p.IpVersion = 4;
    p.Sent = 10;
    // Cycles through 10, 9 and 8 replies, so the loss is 0, 1 or 2 of 10.
    p.Received = 10 - i % 3;
    p.RttMinMs = 1.23 + i;
    p.RttAvgMs = 2.47 + i;
    p.RttMaxMs = 5.91 + i;
    p.JitterMs = 0.58;
    c.Pings->push_back(p);
  }
  for (int t = 0; t < 30; ++t) {
    TracerouteResult tr;
    tr.Target = "trace" + std::to_string(t) + ".example.net";
    tr.TargetAddress = "203.0.113." + std::to_string(t);
    tr.IpVersion = 4;
    tr.Reached = true;
    for (int h = 1; h <= 30; ++h) {
      TracerouteHop hop;
      hop.Ttl = h;
      // Hops 7, 14, 21 and 28 get no address, and the middle one of their three times below is
      // empty. This puts absent values both in a field and inside a list.
      if (h % 7 != 0) hop.Address = "10." + std::to_string(t) + ".0." + std::to_string(h);
      hop.RttMs =
          std::vector<std::optional<double>>{1.25 * h, h % 7 ? std::optional<double>(1.31 * h) : std::nullopt, 1.4 * h};
      tr.Hops->push_back(std::move(hop));
    }
    c.Traceroutes->push_back(std::move(tr));
  }
  MonitorResult m;
  m.StartedUtc = At(0);
  m.EndedUtc = At(86400);
  m.IntervalMs = 1000;
  m.BucketSeconds = 120;
  // Labels repeat because the last two entries are the IPv6 targets: indexes 4 and 5 are "gateway"
  // and "public" again, with version 6 set below.
  const char* labels[] = {"gateway", "zelvra-edge", "public", "dns", "gateway", "public"};
  for (int t = 0; t < 6; ++t) {
    MonitorTarget target;
    target.Label = labels[t];
    target.Address = t < 4 ? "192.0.2." + std::to_string(t + 1) : "2001:db8::" + std::to_string(t);
    target.IpVersion = t < 4 ? 4 : 6;
    m.Targets->push_back(target);
  }
  // 720 buckets of 120 s make 86400 s, which matches BucketSeconds and EndedUtc above. Change
  // these together. The last bucket starts at 86280 s.
  for (int b = 0; b < 720; ++b) {
    MonitorBucket bucket;
    bucket.StartUtc = At(b * 120);
    // One cell per target, in the order in which Targets was filled; 720 buckets of 6 give 4320
    // cells, the largest group of objects in the report.
    for (int t = 0; t < 6; ++t) {
      MonitorCell cell;
      cell.Sent = 120;
      // Loses 0 to 3 of the 120 echoes, shifted by target: bucket 1, target 2 has 117.
      cell.Received = 120 - (b + t) % 4;
      cell.RttAvgMs = 10.25 + t + (b % 10) * 0.01;
      cell.RttMaxMs = 31.5 + t;
      bucket.Cells->push_back(cell);
    }
    m.Buckets->push_back(std::move(bucket));
  }
  for (int o = 0; o < 5; ++o) {
    MonitorOutage outage;
    // Each outage lasts 12 s and they start an hour apart, the first at 08:00:17.
    outage.StartUtc = At(3600 * o + 17);
    outage.EndUtc = At(3600 * o + 29);
    outage.Targets->push_back("gateway");
    outage.Scope = "lan";
    m.Outages->push_back(outage);
  }
  // Moved in only now that it is filled; m must not be used after this.
  c.Monitor = std::move(m);
  return r;
}

// Built by the first caller and kept until the process ends, so the writing benchmarks work on the
// same object and do not rebuild it in each iteration.
const DiagnosticReport& Report() {
  static const DiagnosticReport r = LargeReport();
  return r;
}
// The shared input of the reading benchmarks, nlohmann's included, so that all of them parse the
// same bytes.
const std::string& CompactText() {
  static const std::string s = WriteCompact(Report());
  return s;
}

// Times the writing together with the allocation and release of the string, since s lives for one
// iteration. DoNotOptimize keeps the compiler from dropping a result that nobody reads.
void BM_ContractWriteCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = WriteCompact(Report());
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  // Every iteration writes the same report, so this average is the length of one text.
  state.counters["text_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ContractWriteCompact)->Unit(benchmark::kMillisecond);

// Throughput here is based on the indented text, whose extra white space counts as bytes. To
// compare with the compact writer, use the time per iteration rather than the bytes per second.
void BM_ContractWriteIndented(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = WriteIndented(Report());
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ContractWriteIndented)->Unit(benchmark::kMillisecond);

void BM_ContractReadTyped(benchmark::State& state) {
  // Fetched before the loop, which keeps building the report and its text out of the measured
  // time.
  const std::string& text = CompactText();
  for (auto _ : state) {
    auto r = Read<DiagnosticReport>(text);
    benchmark::DoNotOptimize(r);
  }
  // The input never changes, so the bytes are simply iterations times length.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ContractReadTyped)->Unit(benchmark::kMillisecond);

// Reads the same text as BM_ContractReadTyped but without naming a report type, so the two times
// can be set side by side.
void BM_ContractParseDocument(benchmark::State& state) {
  const std::string& text = CompactText();
  for (auto _ : state) {
    auto v = ParseJson(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ContractParseDocument)->Unit(benchmark::kMillisecond);

#ifdef ZC_HAVE_NLOHMANN
// Parsed from our own compact text, so nlohmann dumps the same data that our writers start from.
// Its default object type sorts keys, so member order can differ from ours.
const nlohmann::json& NlohmannDocument() {
  static const nlohmann::json j = nlohmann::json::parse(CompactText());
  return j;
}

void BM_NlohmannDumpCompact(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = NlohmannDocument().dump();
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NlohmannDumpCompact)->Unit(benchmark::kMillisecond);

// Indents by two spaces. Its text_bytes counter shows whether its output is as long as that of our
// indented writer.
void BM_NlohmannDumpIndented(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string s = NlohmannDocument().dump(2);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["text_bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NlohmannDumpIndented)->Unit(benchmark::kMillisecond);

// Builds a generic document tree, not a DiagnosticReport.
void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = CompactText();
  for (auto _ : state) {
    auto j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["text_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Supplies main, which runs the benchmarks registered above and accepts the library's usual flags,
// such as --benchmark_filter.
BENCHMARK_MAIN();
