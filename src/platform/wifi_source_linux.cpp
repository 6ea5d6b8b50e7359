// Wi-Fi on Linux: the wireless interfaces of /sys/class/net, asked through iw when it is
// installed, else through /proc/net/wireless.
#include <algorithm>
#include <chrono>
#include <system_error>

#include "platform/bounded_file.h"
#include "platform/linux_sources.h"
#include "platform/linux_wifi_text.h"
#include "platform/wifi_source.h"
#include "util/process.h"

namespace Halvorn::Client::Platform {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t MaxWirelessInterfaces = 16;

// Lists interfaces that have a "wireless" or "phy80211" entry. A directory that cannot be opened
// gives an empty list, and an error while stepping keeps the names found so far.
std::vector<std::string> WirelessInterfaces(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(UnderRoot(root, "/sys/class/net"), ec), end;
  for (std::size_t seen = 0; !ec && it != end && seen < 4096; it.increment(ec), ++seen) {
    std::error_code e;
    if (fs::exists(it->path() / "wireless", e) || fs::exists(it->path() / "phy80211", e))
      out.push_back(it->path().filename().string());
    if (out.size() >= MaxWirelessInterfaces) break;
  }
  // Directory order is unspecified; sorting makes ReadAsync try the names in a stable order. The
  // cap applies before the sort, so with more than 16 interfaces the directory order decides which
  // are kept.
  std::sort(out.begin(), out.end());
  return out;
}

class LinuxWifiSource final : public WifiSource {
 public:
  LinuxWifiSource(std::shared_ptr<Util::ProcessRunner> processes, fs::path root)
      : processes_(std::move(processes)), root_(std::move(root)) {}

  // Asks the interfaces one after another and returns the first association found, so a later one
  // is not looked at.
  asio::awaitable<std::optional<Contracts::WifiInfo>> ReadAsync(Util::CancelToken cancel) const override {
    const auto names = WirelessInterfaces(root_);
    if (names.empty()) co_return std::nullopt;
    for (const std::string& name : names) {
      std::optional<Util::Proc::Result> link;
      if (processes_) {
        for (const char* iw : {"/usr/sbin/iw", "/sbin/iw"}) {
          // Rebuilt for each path, because the call below takes the vector by move.
          std::vector<std::string> args{"dev", name, "link"};
          link = co_await processes_->RunAsync(iw, std::move(args), std::chrono::seconds(5), cancel);
          // An empty result moves on to the second path; any result, even a failed one, ends the
          // search. Each attempt has its own five-second limit.
          if (link) break;
        }
      }
      cancel.ThrowIfCancellationRequested();
      // When iw succeeds, its word is final: no association parsed means the next interface, not
      // the kernel's statistics. A failed run, no result or a null runner falls through to them.
      if (link && link->Ok()) {
        if (auto info = LinuxWifiText::ParseIwLink(link->StdOut)) co_return info;
        continue;
      }
      // No iw: the kernel's wireless statistics show the association and the signal.
      auto text = ReadBoundedFile(UnderRoot(root_, "/proc/net/wireless"), 64u << 10);
      if (text)
        if (auto info = LinuxWifiText::ParseProcWireless(CompleteLinesUtf8(*text), name)) co_return info;
    }
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<Util::ProcessRunner> processes_;
  fs::path root_;
};

}  // namespace

std::shared_ptr<WifiSource> MakeLinuxWifiSource(std::shared_ptr<Util::ProcessRunner> processes, fs::path root) {
  return std::make_shared<LinuxWifiSource>(std::move(processes), std::move(root));
}

}  // namespace Halvorn::Client::Platform
