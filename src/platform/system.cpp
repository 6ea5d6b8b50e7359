#include "platform/system.h"

#include "platform/interface_source.h"
#include "platform/mac_interface_source.h"
#include "platform/os_description.h"
#include "util/process.h"

#if defined(__linux__)
#include "platform/linux_sources.h"
#include "platform/neighbour_table.h"
#include "platform/proxy_environment.h"
#include "platform/trust_store_source.h"
#include "platform/icmp_echo_linux.h"
#include "platform/wifi_source.h"
#endif

namespace Halvorn::Client::Platform {

std::shared_ptr<const System> MakeSystem() {
  auto system = std::make_shared<System>();
#if defined(__APPLE__)
  system->Os = OsKind::Macos;
#else
  system->Os = OsKind::Linux;
#endif
  // The system runner lives as long as the process; the bundle only refers to it.
  system->Processes = std::shared_ptr<Util::ProcessRunner>(&Util::SystemProcessRunner(), [](Util::ProcessRunner*) {});
#if defined(__linux__)
  // The macOS program pings and traces with its tools; Linux has its own engine.
  system->Icmp = MakeLinuxIcmpEcho();
  system->Interfaces = MakeLinuxInterfaceSource();
  system->Neighbours = MakeLinuxNeighbourTable("/", system->Icmp);
  system->Wifi = MakeLinuxWifiSource(system->Processes);
  system->Proxy = MakeEnvironmentProxy();
  system->Description = MakeLinuxOsDescription();
  system->Roots = MakeMozillaTrustStoreSource();
#else
  // macOS: the checks run their tools; the enumeration and the fallback description are
  // the platform's own.
  system->Interfaces = MakeMacInterfaceSource(system->Processes);
  system->Description = std::make_shared<UnameOsDescription>();
#endif
  return system;
}

}  // namespace Halvorn::Client::Platform
