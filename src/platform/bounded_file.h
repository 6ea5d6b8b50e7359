#pragma once
// Bounded reads of small system files (/proc, /sys, /etc and lease files). A file that is
// not a regular file (a FIFO, a device) is refused, so a planted special file can neither
// block nor flood the read.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace Halvorn::Client::Platform {

struct BoundedText {
  std::string Bytes;
  bool Truncated = false;  // the file held more than the bound
};

// At most `maxBytes` of the file; none when it cannot be opened or read or is not a
// regular file.
std::optional<BoundedText> ReadBoundedFile(const std::filesystem::path& path, std::size_t maxBytes);

// The same, for one-value files: the text without surrounding white space, or none.
std::optional<std::string> ReadValueFile(const std::filesystem::path& path);

// Bounded text cut back to its last complete line when it was truncated, then made valid
// UTF-8, so a parser never sees half a line or a broken sequence.
std::string CompleteLinesUtf8(const BoundedText& text);

}  // namespace Halvorn::Client::Platform
