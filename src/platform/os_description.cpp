/*
 * Maps uname's answer to a kernel text and an architecture name; both functions query it afresh
 * and give "Unknown" when the call fails.
 */
#include "platform/os_description.h"

#include <sys/utsname.h>

#include "util/text.h"

namespace Halvorn::Client::Platform {

std::string ArchitectureOfMachine(std::string_view machine) {
  const std::string m = Util::AsciiLower(machine);
  if (m == "x86_64" || m == "amd64") return "X64";
  if (m == "aarch64" || m == "arm64" || m.rfind("arm64", 0) == 0) return "Arm64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686" || m == "x86") return "X86";
  // The arm64 names were matched above, so "arm64e" gives "Arm64" and only the rest, such as
  // "armv7l", arrives here.
  if (m.rfind("arm", 0) == 0) return "Arm";
  if (m == "s390x") return "S390x";
  if (m == "ppc64le") return "Ppc64le";
  if (m == "riscv64") return "RiscV64";
  if (m == "loongarch64") return "LoongArch64";
  if (m.empty()) return "Unknown";
  // An unlisted machine keeps its own letter case, since the lower-cased copy serves only for
  // matching.
  return Util::ToValidUtf8(machine);
}

std::string UnamePlatformText() {
  utsname u{};
  if (::uname(&u) != 0) return "Unknown";
  std::string text = std::string(u.sysname) + " " + u.release + " " + u.version;
  return std::string(Util::TrimUnicode(Util::ToValidUtf8(text)));
}

std::string UnameArchitecture() {
  utsname u{};
  if (::uname(&u) != 0) return "Unknown";
  return ArchitectureOfMachine(u.machine);
}

}  // namespace Halvorn::Client::Platform
