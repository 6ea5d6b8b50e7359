#include "platform/system.h"

#include "util/process.h"

#if defined(__linux__)
#include "platform/icmp_echo_linux.h"
#endif

namespace Halvorn::Client::Platform {

std::shared_ptr<const System> MakeSystem() {
  auto system = std::make_shared<System>();
#if defined(__APPLE__)
  system->Os = OsKind::Macos;
#else
  system->Os = OsKind::Linux;
#endif
#if defined(__linux__)
  // The macOS program pings and traces with its tools; Linux has its own engine.
  system->Icmp = MakeLinuxIcmpEcho();
#endif
  // The system runner lives as long as the process; the bundle only refers to it.
  system->Processes = std::shared_ptr<Util::ProcessRunner>(&Util::SystemProcessRunner(), [](Util::ProcessRunner*) {});
  return system;
}

}  // namespace Halvorn::Client::Platform
