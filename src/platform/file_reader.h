#pragma once
// Bounded reads of the system's own files: configuration files (/etc/hosts, /etc/os-release,
// /etc/resolv.conf) and the small attribute files of /proc and /sys. Nothing here follows the
// caller's path anywhere but to the file it names, and nothing reads without a bound.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Halvorn::Client::Platform {

class FileReader {
 public:
  // A configuration file is read up to this size; the rest is left unread.
  static constexpr std::size_t DefaultLimit = 1u << 20;
  // An attribute file (/sys/class/net/eth0/mtu) is one short line.
  static constexpr std::size_t LineLimit = 4096;

  virtual ~FileReader() = default;

  // The first `limit` bytes of the regular file at `path` (fewer when it is shorter), or
  // nothing when it is missing, not a regular file or cannot be read. The bytes are as stored
  // (not checked for UTF-8).
  virtual std::optional<std::string> Read(const std::string& path, std::size_t limit = DefaultLimit) const = 0;

  // The first line of a small file, without its line end and trailing blanks, or nothing as
  // for Read.
  std::optional<std::string> ReadLine(const std::string& path) const;
};

// Reads the system's files. With a `root`, every absolute path is read below it instead
// (tests point it at a folder holding a captured /proc or /sys tree).
std::shared_ptr<FileReader> MakeSystemFileReader(std::filesystem::path root = {});

}  // namespace Halvorn::Client::Platform
