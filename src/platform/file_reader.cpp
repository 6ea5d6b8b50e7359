#include "platform/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace Halvorn::Client::Platform {

namespace {

class SystemFileReader final : public FileReader {
 public:
  explicit SystemFileReader(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::string> Read(const std::string& path, std::size_t limit) const override {
    const std::string full = root_.empty() ? path : (root_ / std::filesystem::path(path).relative_path()).string();
    // Non-blocking, so a FIFO planted at the path cannot stall the check; its type is checked
    // on the descriptor itself before anything is read.
    const int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    // /proc and /sys report a size of 0 or 4096 whatever they hold: read to the end or the bound.
    char buffer[8192];
    while (out.size() < limit) {
      const std::size_t want = std::min(sizeof buffer, limit - out.size());
      const ssize_t n = ::read(fd, buffer, want);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::optional<std::string> FileReader::ReadLine(const std::string& path) const {
  auto text = Read(path, LineLimit);
  if (!text) return std::nullopt;
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::shared_ptr<FileReader> MakeSystemFileReader(std::filesystem::path root) {
  return std::make_shared<SystemFileReader>(std::move(root));
}

}  // namespace Halvorn::Client::Platform
