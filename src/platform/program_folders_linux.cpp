// The executable's folder from the kernel's link to it.
#include "platform/program_folders.h"

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

fs::path ExecutableDirectory() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

bool HasApplicationBundles() { return false; }

}  // namespace Halvorn::Client::Platform
