#include "platform/bounded_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "util/text.h"

namespace Halvorn::Client::Platform {

std::optional<BoundedText> ReadBoundedFile(const std::filesystem::path& path, std::size_t maxBytes) {
  // Non-blocking open: a FIFO must not stall us before fstat can refuse it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  BoundedText out;
  // One byte past the bound tells a full file from a longer one. /proc and /sys files
  // report size 0, so the size is never trusted.
  const std::size_t want = maxBytes + 1;
  out.Bytes.resize(std::min<std::size_t>(want, 64 * 1024));
  std::size_t used = 0;
  for (;;) {
    if (used == out.Bytes.size()) {
      if (out.Bytes.size() >= want) break;
      out.Bytes.resize(std::min(want, out.Bytes.size() * 2));
    }
    ssize_t n = ::read(fd, out.Bytes.data() + used, out.Bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (used > maxBytes) {
    used = maxBytes;
    out.Truncated = true;
  }
  out.Bytes.resize(used);
  return out;
}

std::optional<std::string> ReadValueFile(const std::filesystem::path& path) {
  auto text = ReadBoundedFile(path, 4096);
  if (!text) return std::nullopt;
  return std::string(Util::TrimAscii(text->Bytes));
}

std::string CompleteLinesUtf8(const BoundedText& text) {
  std::string_view bytes = text.Bytes;
  if (text.Truncated) {
    auto lf = bytes.rfind('\n');
    bytes = lf == std::string_view::npos ? std::string_view() : bytes.substr(0, lf + 1);
  }
  return Util::ToValidUtf8(bytes);
}

}  // namespace Halvorn::Client::Platform
