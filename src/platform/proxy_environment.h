#pragma once
// The web proxies the environment configures (https_proxy, http_proxy, all_proxy,
// no_proxy, in either case).
#include <optional>
#include <string>
#include <string_view>

namespace Halvorn::Client::Platform {

class ProxyEnvironment {
 public:
  virtual ~ProxyEnvironment() = default;
  // The variable's value exactly as named (the caller asks for both cases); none when it
  // is unset.
  virtual std::optional<std::string> Variable(std::string_view name) const = 0;
};

}  // namespace Halvorn::Client::Platform
