// Not built yet: each check gives its result for a tool that cannot be started.
#include <sys/utsname.h>

#include "collectors/local_settings.h"
#include "contract/report.h"
#include "platform/system.h"
#include "util/cancel.h"

namespace Halvorn::Client::Collectors {

asio::awaitable<std::optional<Contracts::WifiInfo>> WifiCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                                Util::CancelToken cancel) {
  // Checked first, so a cancelled run throws instead of recording an absent result.
  cancel.ThrowIfCancellationRequested();
  co_return std::nullopt;
}

// Absent means unknown, which is not the same as a record saying "direct".
asio::awaitable<std::optional<Contracts::ProxyInfo>> ProxyCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                                  Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return std::nullopt;
}

// The empty list looks the same as a hosts file without custom entries.
asio::awaitable<std::vector<std::string>> HostsFileCollector::CollectAsync(std::shared_ptr<const Platform::System>,
                                                                           Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return std::vector<std::string>{};
}

asio::awaitable<std::string> DeviceCollector::DescribeOsAsync(std::shared_ptr<const Platform::System>,
                                                                Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  // The platform's own description: system name, release and architecture.
  utsname u{};
  // A fixed text on failure keeps the description from being empty.
  if (::uname(&u) != 0) co_return std::string("Unknown");
  // The fields are character arrays, so the first must become a string before "+" can join them;
  // the result has the form "Linux 1.2 x86_64".
  co_return std::string(u.sysname) + " " + u.release + " " + u.machine;
}

// A null system also gives "linux".
std::string DeviceCollector::OsName(std::shared_ptr<const Platform::System> system) {
  return system && system->IsMacos() ? "macos" : "linux";
}

// Loads nothing, so it does not matter whether it runs before a verdict is asked for.
asio::awaitable<void> TrustStore::LoadAsync(std::shared_ptr<const Platform::System>, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  co_return;
}

// Absent for every fingerprint, the answer for a store that is not loaded; callers must not read
// it as false.
std::optional<bool> TrustStore::IsPrivateRoot(std::string_view) { return std::nullopt; }

}  // namespace Halvorn::Client::Collectors
