#include "app/report_output.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace Halvorn::Client::ReportOutput {

namespace {

std::string RandomSuffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 12; ++i) s.push_back(kChars[rd() % (sizeof kChars - 1)]);
  return s;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Close(); }
  int Get() const { return fd_; }
  int Close() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

std::optional<std::error_code> Errno(int err) { return std::error_code(err, std::generic_category()); }

std::optional<std::error_code> WriteAll(int fd, std::string_view text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno(errno);
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Devices and FIFOs cannot be synced (EINVAL); that is no failure.
  if (::fsync(fd) != 0 && errno != EINVAL) return Errno(errno);
  return std::nullopt;
}

// As the shell's ">" does: opens what stands at the path and writes into it, renaming
// nothing. A link is followed by the open itself, so the kernel's rules for links in shared
// folders apply; anything else is opened only as it stands (never through a link planted
// since it was looked at).
std::optional<std::error_code> WriteThrough(const fs::path& path, std::string_view text, bool followLink,
                                            bool privateFile) {
  // Opened without blocking: a FIFO without a reader gives ENXIO rather than a wait without end.
  int flags = O_WRONLY | O_TRUNC | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  flags |= followLink ? O_CREAT : O_NOFOLLOW;
  const int raw = ::open(path.c_str(), flags, privateFile ? 0600 : 0644);
  if (raw < 0) return Errno(errno);
  Fd fd(raw);
  if (const int status = ::fcntl(fd.Get(), F_GETFL); status >= 0) ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK);
  if (auto err = WriteAll(fd.Get(), text)) return err;
  if (fd.Close() != 0) return Errno(errno);
  return std::nullopt;
}

}  // namespace

Places SystemPlaces() { return Platform::MakeSystemFolderLocator()->Locate(); }

std::string DefaultReportName(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &local);
  return std::string("ZelvraCheck-report-") + buf + ".json";
}

std::vector<Candidate> Candidates(const std::string& nameOrPath, bool explicitPath, const Places& places) {
  if (explicitPath) {
    if (nameOrPath.empty()) throw std::invalid_argument("The report path is empty.");
    fs::path p(nameOrPath);
    if (p.is_relative()) p = places.CurrentDir / p;
    p = p.lexically_normal();
    return {Candidate{p, p.parent_path() == places.TempDir.lexically_normal(), true}};
  }
  std::vector<Candidate> out;
  if (places.Bundles && places.ProgramDir.string().find(".app/Contents/") != std::string::npos)
    out.push_back({places.HomeDir / "Downloads" / nameOrPath, false});
  else
    out.push_back({places.ProgramDir / nameOrPath, false});
  out.push_back({places.TempDir / nameOrPath, true});
  return out;
}

std::optional<std::error_code> WriteAtomic(const fs::path& path, std::string_view text, bool privateFile,
                                           std::optional<unsigned> keepMode) {
  const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const std::string base = path.filename().string();
  // A folder that other users can write to is treated like the shared temporary folder: the
  // report can hold contact details.
  if (struct stat st{}; ::stat(dir.c_str(), &st) == 0 && (st.st_mode & S_IWOTH)) privateFile = true;
  // A file that replaces another starts owner-only and then takes the other one's mode.
  if (keepMode) privateFile = true;
  fs::path temp;
  int raw = -1;
  // The temporary file is created exclusively and never through a symbolic link, so nothing
  // planted in a shared folder can redirect the write.
  for (int attempt = 0; attempt < 16 && raw < 0; ++attempt) {
    temp = dir / ("." + base + "." + RandomSuffix() + ".tmp");
    raw = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, privateFile ? 0600 : 0644);
    if (raw < 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  }
  if (raw < 0) return std::error_code(EEXIST, std::generic_category());
  Fd fd(raw);
  auto fail = [&](int err) {
    fd.Close();
    ::unlink(temp.c_str());
    return std::optional<std::error_code>(std::error_code(err, std::generic_category()));
  };
  if (keepMode)
    ::fchmod(fd.Get(), static_cast<mode_t>(*keepMode & 0777));  // the replaced file's protection
  else if (!privateFile)
    ::fchmod(fd.Get(), 0644);  // not narrowed by the umask's odd settings
  if (auto err = WriteAll(fd.Get(), text)) return fail(err->value());
  if (fd.Close() != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::error_code(err, std::generic_category());
  }
  // rename replaces a link at the destination itself and never writes through it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::error_code(err, std::generic_category());
  }
  return std::nullopt;
}

std::optional<std::error_code> WriteNamed(const fs::path& path, std::string_view text, bool privateFile) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Errno(errno);
    return WriteAtomic(path, text, privateFile);
  }
  if (S_ISREG(st.st_mode)) return WriteAtomic(path, text, privateFile, static_cast<unsigned>(st.st_mode & 0777));
  return WriteThrough(path, text, S_ISLNK(st.st_mode), privateFile);
}

std::optional<fs::path> SaveText(std::string_view text, const std::vector<Candidate>& candidates,
                                 const std::function<void()>& warn) {
  for (const Candidate& c : candidates) {
    // Every write error of the file system moves on to the next place.
    if (!(c.Named ? WriteNamed(c.Path, text, c.Private) : WriteAtomic(c.Path, text, c.Private))) return c.Path;
  }
  if (warn) warn();
  return std::nullopt;
}

}  // namespace Halvorn::Client::ReportOutput
