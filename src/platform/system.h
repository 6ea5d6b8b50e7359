#pragma once
// The operating-system facilities the checks reach, bundled in one object that is chosen
// once at start-up and handed to the step runner and the collectors. Tests hand in a
// System whose members are fakes; nothing here is global.
//
// Each facility is a small interface in its own header in this folder. A member is null
// when the running platform has no such facility (the macOS program runs its tools through
// `Processes` instead of the ICMP engine, for example); the check that needs it then
// gives its own "nothing measured" result.
#include <memory>

namespace Halvorn::Client::Util {
class Clock;
class ProcessRunner;
}  // namespace Halvorn::Client::Util

namespace Halvorn::Client::Platform {

class Clock;
class RandomSource;
class FileReader;
class Resolver;
class IcmpEcho;
class InterfaceSource;
class NeighbourTable;
class WifiSource;
class ProxyEnvironment;
class OsDescription;
class TrustStoreSource;
class BrowserOpener;
class FolderLocator;

// Which branch the checks take: the macOS tools and their parsers, our own stand-ins, or
// the other system's tools (Windows: reached only through this seam, never by the program).
enum class OsKind { Macos, Linux, Windows };

struct System {
  OsKind Os = OsKind::Linux;
  std::shared_ptr<Util::ProcessRunner> Processes;  // system tools (the macOS branches)
  std::shared_ptr<Clock> Time;                     // deadlines, delays, stopwatches
  std::shared_ptr<RandomSource> Random;            // cryptographic random bytes
  std::shared_ptr<FileReader> Files;               // bounded reads of system files
  std::shared_ptr<Resolver> Lookup;                // the system resolver, on the offload pool
  std::shared_ptr<IcmpEcho> Icmp;                  // one echo at a time (Linux)
  std::shared_ptr<InterfaceSource> Interfaces;     // interface enumeration
  std::shared_ptr<NeighbourTable> Neighbours;      // ARP and IPv6 neighbour tables
  std::shared_ptr<WifiSource> Wifi;                // the associated wireless network
  std::shared_ptr<ProxyEnvironment> Proxy;         // the configured web proxies
  std::shared_ptr<OsDescription> Description;      // operating-system name and version
  std::shared_ptr<TrustStoreSource> Roots;         // the system's root certificates
  std::shared_ptr<BrowserOpener> Browser;          // opens the report link
  std::shared_ptr<FolderLocator> Folders;          // where a report file may be saved

  bool IsMacos() const { return Os == OsKind::Macos; }
  bool IsWindows() const { return Os == OsKind::Windows; }
};

// The clock every wait, pace and deadline of a check runs on: the bundle's, else (no bundle,
// or one without a clock) the process's steady clock.
std::shared_ptr<Util::Clock> ClockOf(const System* system);

// The running platform's branch with the real facilities.
std::shared_ptr<const System> MakeSystem();

}  // namespace Halvorn::Client::Platform
