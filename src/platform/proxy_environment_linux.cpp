/*
 * Answers proxy lookups from the process environment, read anew on each call.
 */
#include <cstdlib>

#include "platform/linux_sources.h"
#include "platform/proxy_environment.h"

namespace Halvorn::Client::Platform {

namespace {

class EnvironmentProxy final : public ProxyEnvironment {
 public:
  std::optional<std::string> Variable(std::string_view name) const override {
    // The string copy supplies the terminating null that a string_view need not have.
    const char* value = std::getenv(std::string(name).c_str());
    // A variable set to nothing gives an empty string, not none.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

std::shared_ptr<ProxyEnvironment> MakeEnvironmentProxy() { return std::make_shared<EnvironmentProxy>(); }

}  // namespace Halvorn::Client::Platform
