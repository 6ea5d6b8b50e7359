#include "platform/bounded_file.h"
#include "platform/linux_net_text.h"
#include "platform/linux_sources.h"
#include "platform/os_description.h"

namespace Halvorn::Client::Platform {

namespace {

class LinuxOsDescription final : public UnameOsDescription {
 public:
  explicit LinuxOsDescription(std::filesystem::path root) : root_(std::move(root)) {}

  // os-release is a few hundred bytes; anything far larger is not one, and only its
  // beginning is looked at.
  std::optional<std::string> ProductName() const override {
    for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
      auto text = ReadBoundedFile(UnderRoot(root_, file), 64u << 10);
      if (!text) continue;
      return LinuxText::ParseOsReleasePrettyName(CompleteLinesUtf8(*text));
    }
    return std::nullopt;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::shared_ptr<OsDescription> MakeLinuxOsDescription(std::filesystem::path root) {
  return std::make_shared<LinuxOsDescription>(std::move(root));
}

}  // namespace Halvorn::Client::Platform
