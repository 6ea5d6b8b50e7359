#pragma once
// Where the program runs: the folders a report file may go to, and whether a program folder
// inside ".app/Contents/" is an application bundle (only macOS has bundles).
#include <filesystem>
#include <memory>

namespace Halvorn::Client::Platform {

struct ProgramFolders {
  std::filesystem::path ProgramDir;  // the folder of the running executable
  std::filesystem::path HomeDir;
  std::filesystem::path TempDir;
  std::filesystem::path CurrentDir;
  bool Bundles = false;
};

class FolderLocator {
 public:
  virtual ~FolderLocator() = default;
  virtual ProgramFolders Locate() const = 0;
};

// The running system's folders.
std::shared_ptr<FolderLocator> MakeSystemFolderLocator();

// The running executable's folder; the current folder when it cannot be told. One file per
// operating system (program_folders_linux.cpp, program_folders_macos.cpp).
std::filesystem::path ExecutableDirectory();
// Whether this operating system has application bundles.
bool HasApplicationBundles();

}  // namespace Halvorn::Client::Platform
