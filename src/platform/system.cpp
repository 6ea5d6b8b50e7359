#include "platform/system.h"

#include "platform/browser_opener.h"
#include "platform/clock.h"
#include "platform/file_reader.h"
#include "platform/process_runner.h"
#include "platform/program_folders.h"
#include "platform/random_source.h"
#include "platform/resolver.h"

namespace Halvorn::Client::Platform {

std::shared_ptr<Util::ProcessRunner> MakeSystemProcessRunner() {
  // The system runner lives as long as the process; the bundle only refers to it.
  return std::shared_ptr<Util::ProcessRunner>(&Util::SystemProcessRunner(), [](Util::ProcessRunner*) {});
}

std::shared_ptr<const System> MakeSystem() {
  auto system = std::make_shared<System>();
#if defined(__APPLE__)
  system->Os = OsKind::Macos;
#else
  system->Os = OsKind::Linux;
#endif
  system->Processes = MakeSystemProcessRunner();
  system->Time = MakeSystemClock();
  system->Random = MakeSystemRandom();
  system->Files = MakeSystemFileReader();
  system->Lookup = MakeSystemResolver();
  system->Browser = MakeSystemBrowserOpener(system->IsMacos());
  system->Folders = MakeSystemFolderLocator();
  return system;
}

}  // namespace Halvorn::Client::Platform
