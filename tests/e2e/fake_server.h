#pragma once
// Helpers for C++ end-to-end tests that run under tests/e2e/zc-netns-run:
// the harness's environment, the fake server's faults file and its request log.
// Header-only, standard library only: #include "e2e/fake_server.h".
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ZcE2e {

// True inside a harness namespace (the harness exported its variables).
inline bool Available() { return std::getenv("ZC_TEST_SERVER") != nullptr; }

// A harness variable; throws when it is missing, so a test run outside the harness fails loudly.
inline std::string Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) throw std::runtime_error(std::string("not set (run under zc-netns-run): ") + name);
  return v;
}

inline std::string Server() { return Env("ZC_TEST_SERVER"); }
inline std::string Server4() { return Env("ZC_TEST_SERVER4"); }
inline std::string Server6() { return Env("ZC_TEST_SERVER6"); }
inline std::string UntrustedServer() { return Env("ZC_TEST_UNTRUSTED_SERVER"); }
inline std::string DnsZone() { return Env("ZC_TEST_DNS_ZONE"); }
inline int ProbePort() { return std::stoi(Env("ZC_TEST_PROBE_PORT")); }

// Replaces the faults file. The server reads it at every request, so the file is written
// beside and renamed over, never seen half-written. Format: tests/e2e/README.md.
inline void SetFaults(std::string_view json) {
  const std::filesystem::path path = Env("ZC_FAKE_FAULTS");
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(json.data(), static_cast<std::streamsize>(json.size()));
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  std::filesystem::rename(tmp, path);
}

inline void ClearFaults() { SetFaults(""); }

// The request log, one JSON object per line, oldest first.
inline std::vector<std::string> LogLines() {
  std::ifstream in(Env("ZC_FAKE_LOG"), std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The log lines written after a mark taken with LogLines().size().
inline std::vector<std::string> LogLinesSince(std::size_t mark) {
  auto lines = LogLines();
  if (mark >= lines.size()) return {};
  return {lines.begin() + static_cast<std::ptrdiff_t>(mark), lines.end()};
}

// Clears the faults for the lifetime of a test and again at its end.
class FaultsGuard {
 public:
  FaultsGuard() { ClearFaults(); }
  explicit FaultsGuard(std::string_view json) { SetFaults(json); }
  ~FaultsGuard() {
    try {
      ClearFaults();
    } catch (...) {
    }
  }
  FaultsGuard(const FaultsGuard&) = delete;
  FaultsGuard& operator=(const FaultsGuard&) = delete;
};

}  // namespace ZcE2e
