/*
 * Collects the folders afresh on each Locate call, taking the executable's folder and the bundle
 * flag from the per-system functions; a folder that cannot be told gets a fallback or stays empty.
 */
#include "platform/program_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cstdlib>

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

namespace {

fs::path HomeDirectory() {
  // An empty HOME counts as unset and leads to the user database.
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* result = nullptr;
  // A missing entry also returns 0, with a null result; pw_dir points into buf, so the returned
  // path copies it.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir)
    return result->pw_dir;
  return {};
}

fs::path TempDirectory() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : t;
}

class SystemFolders final : public FolderLocator {
 public:
  ProgramFolders Locate() const override {
    std::error_code ec;
    ProgramFolders f;
    f.ProgramDir = ExecutableDirectory();
    f.HomeDir = HomeDirectory();
    f.TempDir = TempDirectory();
    f.CurrentDir = fs::current_path(ec);
    f.Bundles = HasApplicationBundles();
    return f;
  }
};

}  // namespace

std::shared_ptr<FolderLocator> MakeSystemFolderLocator() { return std::make_shared<SystemFolders>(); }

}  // namespace Halvorn::Client::Platform
