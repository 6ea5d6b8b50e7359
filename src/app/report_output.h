#pragma once
// Storing the finished report: the default file name, the candidate places, and an atomic
// write that never follows a planted link.
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_folders.h"

namespace Halvorn::Client::ReportOutput {

// The places the default file may go, read from the system (or set by tests), and whether a
// program folder inside ".app/Contents/" is an application bundle.
using Places = Platform::ProgramFolders;
Places SystemPlaces();

// "ZelvraCheck-report-" + local time as yyyyMMdd-HHmmss + ".json".
std::string DefaultReportName(std::time_t now);

// One place to try: the full path, whether the folder is shared by other users (the
// system's temporary folder), where a new file is made readable by its owner only, and
// whether the user named the path (--out), so that what stands there is written as named.
struct Candidate {
  std::filesystem::path Path;
  bool Private = false;
  bool Named = false;
  bool operator==(const Candidate&) const = default;
};

// Explicit: the path made absolute against the current directory (an empty path throws
// std::invalid_argument). Otherwise inside an application bundle: ~/Downloads, then temp;
// else the program's folder, then temp.
std::vector<Candidate> Candidates(const std::string& nameOrPath, bool explicitPath, const Places& places);

// Writes `text` to a new file beside `path` (created exclusively, never through a link) and
// renames it over `path`. Returns the system error on failure; nothing is left behind. The
// new file gets `keepMode` when given (the permission bits of the file it replaces).
std::optional<std::error_code> WriteAtomic(const std::filesystem::path& path, std::string_view text, bool privateFile,
                                           std::optional<unsigned> keepMode = std::nullopt);

// Writes `text` to a path the user named, respecting what stands there: nothing, or a regular
// file, is written atomically (the file keeps its mode); a symbolic link is followed, never
// replaced; a device, FIFO or other file is written through as the shell's ">" does, never
// renamed over. A FIFO without a reader is refused (ENXIO) rather than waited on.
std::optional<std::error_code> WriteNamed(const std::filesystem::path& path, std::string_view text, bool privateFile);

// Tries each candidate in order; returns the first path written, or nothing after calling
// `warn` once when every candidate failed.
std::optional<std::filesystem::path> SaveText(std::string_view text, const std::vector<Candidate>& candidates,
                                              const std::function<void()>& warn);

}  // namespace Halvorn::Client::ReportOutput
