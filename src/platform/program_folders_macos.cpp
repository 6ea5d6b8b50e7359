// The executable's folder as dyld knows it; macOS runs programs from application bundles.
#include <mach-o/dyld.h>

#include <cstdint>
#include <string>

#include "platform/program_folders.h"

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

fs::path ExecutableDirectory() {
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) == 0) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::path(buf.c_str()), ec);
    return (ec ? fs::path(buf.c_str()) : p).parent_path();
  }
  std::error_code ec;
  return fs::current_path(ec);
}

bool HasApplicationBundles() { return true; }

}  // namespace Halvorn::Client::Platform
