// The process-wide system root set: written on the loop by the background load, read by the
// website checks' certificate observer, which runs inside the TLS handshake on the compute
// pool. It is replaced whole, never changed in place, and never cleared.
#include <chrono>
#include <mutex>

#include "collectors/local_settings.h"
#include "util/text.h"
#include "parsing/mac_listing_parsers.h"
#include "platform/trust_store_source.h"
#include "util/async.h"
#include "util/process.h"

namespace Halvorn::Client::Collectors {

namespace {

struct RootSet {
  // Locked: a load that its limit abandoned may replace the set on the loop while a handshake
  // on the compute pool reads it.
  std::mutex Mutex;
  std::shared_ptr<const Parsing::FingerprintSet> Roots;
};

RootSet& Store() {
  static RootSet store;
  return store;
}

std::shared_ptr<const Parsing::FingerprintSet> Current() {
  std::lock_guard lock(Store().Mutex);
  return Store().Roots;
}

void Replace(Parsing::FingerprintSet roots) {
  auto fresh = std::make_shared<const Parsing::FingerprintSet>(std::move(roots));
  std::lock_guard lock(Store().Mutex);
  Store().Roots = std::move(fresh);
}

}  // namespace

asio::awaitable<void> TrustStore::LoadAsync(std::shared_ptr<const Platform::System> system, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  Parsing::FingerprintSet roots;
  try {
    if (system && system->IsMacos() && system->Processes) {
      std::vector<std::string> args{"find-certificate", "-a", "-Z",
                                    "/System/Library/Keychains/SystemRootCertificates.keychain"};
      auto r =
          co_await system->Processes->RunAsync("/usr/bin/security", std::move(args), std::chrono::seconds(10), cancel);
      if (r && r->Ok()) roots = Parsing::MacListingParsers::ParseRootHashes(r->StdOut);
    } else if (system && system->Roots) {
      roots = co_await system->Roots->LoadAsync(cancel);
    }
  } catch (...) {
    if (Util::IsCancellation(std::current_exception())) throw;
    co_return;  // the set stays as it was
  }
  cancel.ThrowIfCancellationRequested();
  if (!roots.empty()) Replace(std::move(roots));
}

std::optional<bool> TrustStore::IsPrivateRoot(std::string_view sha256Hex, bool selfIssued) {
  if (!selfIssued) return std::nullopt;
  auto roots = Current();
  if (!roots) return std::nullopt;
  // The set holds upper-case hex; a caller's lower-case text names the same certificate.
  return roots->find(Util::AsciiUpper(sha256Hex)) == roots->end();
}

std::optional<bool> TrustStore::IsPrivateRoot(const x509_st* certificate) {
  if (certificate == nullptr) return std::nullopt;
  const std::string hex = Platform::CertificateSha256(certificate);
  if (hex.empty()) return std::nullopt;
  return IsPrivateRoot(hex, Platform::IsSelfIssued(certificate));
}

}  // namespace Halvorn::Client::Collectors
