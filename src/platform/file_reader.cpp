/*
 * Reads files through ReadBoundedFile, optionally below a root folder, while ReadLine builds on
 * the virtual Read and so works with other FileReader classes too.
 */
#include "platform/file_reader.h"

#include "platform/bounded_file.h"

namespace Halvorn::Client::Platform {

namespace {

class SystemFileReader final : public FileReader {
 public:
  explicit SystemFileReader(std::filesystem::path root) : root_(std::move(root)) {}

  std::optional<std::string> Read(const std::string& path, std::size_t limit) const override {
    // relative_path drops the leading slash, since joining an absolute path would replace the
    // root: with root /t, /proc/stat becomes /t/proc/stat.
    const std::string full = root_.empty() ? path : (root_ / std::filesystem::path(path).relative_path()).string();
    // One bounded reader for the whole platform: regular files only, opened without blocking.
    std::optional<BoundedText> text = ReadBoundedFile(full, limit);
    if (!text) return std::nullopt;
    return std::move(text->Bytes);
  }

 private:
  std::filesystem::path root_;
};

}  // namespace

std::optional<std::string> FileReader::ReadLine(const std::string& path) const {
  auto text = Read(path, LineLimit);
  if (!text) return std::nullopt;
  // Without a line end, find gives npos and the whole text is kept; an empty file gives an empty
  // string, not nothing.
  std::string line = text->substr(0, text->find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.pop_back();
  return line;
}

std::shared_ptr<FileReader> MakeSystemFileReader(std::filesystem::path root) {
  return std::make_shared<SystemFileReader>(std::move(root));
}

}  // namespace Halvorn::Client::Platform
