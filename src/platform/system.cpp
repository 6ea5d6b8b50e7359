/*
 * Builds the bundle of real facilities for the platform it is compiled for. The common members are
 * made first, then those of the platform's branch. Order matters, because several factories take
 * members set earlier: the clock goes to the process runner, the echo engine and the neighbour
 * table, and the runner to the Wi-Fi source.
 */
#include "platform/system.h"

#include "platform/browser_opener.h"
#include "platform/clock.h"
#include "platform/file_reader.h"
#include "platform/interface_source.h"
#include "platform/mac_interface_source.h"
#include "platform/os_description.h"
#include "platform/process_runner.h"
#include "platform/program_folders.h"
#include "platform/random_source.h"
#include "platform/resolver.h"
#include "util/process.h"

#if defined(__linux__)
#include "platform/linux_sources.h"
#include "platform/neighbour_table.h"
#include "platform/proxy_environment.h"
#include "platform/icmp_echo_linux.h"
#include "platform/trust_store_source.h"
#include "platform/wifi_source.h"
#endif

namespace Halvorn::Client::Platform {

std::shared_ptr<Util::ProcessRunner> MakeSystemProcessRunner(std::shared_ptr<Util::Clock> clock) {
  return Util::MakeProcessRunner(std::move(clock));
}

std::shared_ptr<const System> MakeSystem() {
  // Filled in while mutable, then returned as a pointer to const, so callers cannot swap members.
  auto system = std::make_shared<System>();
#if defined(__APPLE__)
  system->Os = OsKind::Macos;
#else
  system->Os = OsKind::Linux;
#endif
  system->Time = MakeSystemClock();
  system->Processes = MakeSystemProcessRunner(system->Time);
  system->Random = MakeSystemRandom();
  system->Files = MakeSystemFileReader();
  system->Lookup = MakeSystemResolver();
  // IsMacos reads `Os`, which must therefore be set by now.
  system->Browser = MakeSystemBrowserOpener(system->IsMacos());
  system->Folders = MakeSystemFolderLocator();
#if defined(__linux__)
  // The macOS program pings and traces with its tools; Linux has its own engine.
  LinuxIcmpOptions icmp;
  icmp.Time = system->Time;
  system->Icmp = MakeLinuxIcmpEcho(icmp);
  system->Interfaces = MakeLinuxInterfaceSource();
  // The root has to be exactly "/" for the table to include the kernel's IPv6 neighbours. A null
  // echo engine here would make it fall back to a datagram.
  system->Neighbours = MakeLinuxNeighbourTable("/", system->Icmp, system->Time);
  system->Wifi = MakeLinuxWifiSource(system->Processes);
  system->Proxy = MakeEnvironmentProxy();
  system->Description = MakeLinuxOsDescription();
  system->Roots = MakeMozillaTrustStoreSource();
#else
  // macOS: the checks run their tools; the enumeration and the fallback description are
  // the platform's own.
  system->Interfaces = MakeMacInterfaceSource();
  // Gives no product name, only uname's text and architecture. Icmp, Neighbours, Wifi, Proxy and
  // Roots stay null in this branch.
  system->Description = std::make_shared<UnameOsDescription>();
#endif
  return system;
}

}  // namespace Halvorn::Client::Platform
