#pragma once
// Local settings checks: Wi-Fi, proxy, hosts file, operating system and the trust store.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collectors/collector_types.h"

namespace Halvorn::Client::Collectors {

struct WifiCollector {
  static asio::awaitable<std::optional<Contracts::WifiInfo>> CollectAsync(
      std::shared_ptr<const Platform::System> system, Util::CancelToken cancel);
};

struct ProxyCollector {
  static asio::awaitable<std::optional<Contracts::ProxyInfo>> CollectAsync(
      std::shared_ptr<const Platform::System> system, Util::CancelToken cancel);
};

struct HostsFileCollector {
  // The custom entries in file order, at most 100.
  static asio::awaitable<std::vector<std::string>> CollectAsync(std::shared_ptr<const Platform::System> system,
                                                                Util::CancelToken cancel);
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
  // Private-root verdict for the SHA-256 fingerprint (hex) of a self-signed chain end:
  // absent when the store is not loaded.
  static std::optional<bool> IsPrivateRoot(std::string_view sha256Hex);
};

}  // namespace Halvorn::Client::Collectors
