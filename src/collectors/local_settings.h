#pragma once
// Local settings checks: Wi-Fi, proxy, hosts file, operating system and the trust store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector_types.h"
#include "platform/system.h"

struct x509_st;

namespace Halvorn::Client::Platform {
class ProxyEnvironment;
}

namespace Halvorn::Client::Collectors {

struct WifiCollector {
  static asio::awaitable<std::optional<Contracts::WifiInfo>> CollectAsync(
      std::shared_ptr<const Platform::System> system, Util::CancelToken cancel);
};

struct ProxyCollector {
  static asio::awaitable<std::optional<Contracts::ProxyInfo>> CollectAsync(
      std::shared_ptr<const Platform::System> system, Util::CancelToken cancel);
  // The environment's proxies in the form the macOS listing gives; with none set, the
  // record of a computer without proxies ("direct", no automatic discovery).
  static Contracts::ProxyInfo FromEnvironment(const Platform::ProxyEnvironment& environment);
  // The record with every "user:password@" removed, so credentials never reach the report.
  static Contracts::ProxyInfo WithoutCredentials(Contracts::ProxyInfo info);
};

struct HostsFileCollector {
  // The custom entries in file order, at most 100.
  static asio::awaitable<std::vector<std::string>> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                Util::CancelToken cancel);
  // The same from the hosts file at `path`, read through `files`.
  static asio::awaitable<std::vector<std::string>> CollectFromAsync(std::shared_ptr<const Platform::FileReader> files,
                                                                    std::string path, Util::CancelToken cancel);
};

struct DeviceCollector {
  // The operating-system description; never empty.
  static asio::awaitable<std::string> DescribeOsAsync(std::shared_ptr<const Platform::System> system,
                                                      Util::CancelToken cancel);
  // The collector kind written into the report: "macos" on macOS, "linux" on Linux.
  static std::string OsName(std::shared_ptr<const Platform::System> system);
};

struct TrustStore {
  // Loads the system root set once; a failed load leaves it unchanged.
  static asio::awaitable<void> LoadAsync(std::shared_ptr<const Platform::System> system, Util::CancelToken cancel);
  // The verdict on a chain's last certificate by its SHA-256 fingerprint (hex) and whether it
  // is self-issued: absent for one that is not (a chain that ends in an intermediate is
  // incomplete, not rooted elsewhere) or when the store is not loaded.
  static std::optional<bool> IsPrivateRoot(std::string_view sha256Hex, bool selfIssued);
  // The verdict on the last certificate of a chain: absent when it is not self-issued
  // (subject and issuer differ) or the store is not loaded; else whether its fingerprint is
  // outside the system root set.
  static std::optional<bool> IsPrivateRoot(const x509_st* certificate);
};

}  // namespace Halvorn::Client::Collectors
