#pragma once
// The Wi-Fi association of the computer.
#include <optional>

#include "contract/environment_records.h"
#include "util/awaitable.h"
#include "util/cancel.h"

namespace Halvorn::Client::Platform {

class WifiSource {
 public:
  virtual ~WifiSource() = default;
  // The associated wireless network; none when no wireless interface is associated.
  virtual asio::awaitable<std::optional<Contracts::WifiInfo>> ReadAsync(Util::CancelToken cancel) const = 0;
};

}  // namespace Halvorn::Client::Platform
