#pragma once
// The operating system's name and version, and the processor architecture.
#include <optional>
#include <string>

namespace Halvorn::Client::Platform {

class OsDescription {
 public:
  virtual ~OsDescription() = default;
  // The distribution's own name for itself ("Debian GNU/Linux 12 (bookworm)"); none when
  // the platform has none (macOS asks sw_vers instead).
  virtual std::optional<std::string> ProductName() const = 0;
  // The platform's text description of the operating system (kernel name, release and
  // version), the fallback.
  virtual std::string PlatformText() const = 0;
  // The processor architecture as the platform names it: "X64", "Arm64", "X86", "Arm", ...
  virtual std::string Architecture() const = 0;
};

// uname's answer, shared by the Linux and the macOS description.
std::string UnamePlatformText();
std::string UnameArchitecture();
// "x86_64" -> "X64", "aarch64"/"arm64" -> "Arm64", "i686" -> "X86", "armv7l" -> "Arm", ...
std::string ArchitectureOfMachine(std::string_view machine);

// The uname-only description (macOS, where sw_vers gives the product name).
class UnameOsDescription : public OsDescription {
 public:
  std::optional<std::string> ProductName() const override { return std::nullopt; }
  std::string PlatformText() const override { return UnamePlatformText(); }
  std::string Architecture() const override { return UnameArchitecture(); }
};

}  // namespace Halvorn::Client::Platform
