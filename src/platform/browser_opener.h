#pragma once
// Opens a link in the user's browser: /usr/bin/open on macOS, xdg-open on Linux when a display
// is set. The link is one argument of an argument list (never a shell command line).
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Platform {

// An absolute http or https URL that cannot be taken for a command-line option.
bool IsOpenableUrl(std::string_view url);

// Whether a graphical session is there to show a browser (DISPLAY or WAYLAND_DISPLAY set, non-empty).
bool HasDisplay();

// The argument vector that opens url (program first), or nothing when the URL is refused or,
// off macOS, there is no display.
std::optional<std::vector<std::string>> BrowserCommand(std::string_view url, bool macos, bool hasDisplay);

// The facility: opens a link the way the running platform does.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void Open(std::string_view url) = 0;
};

// Starts a command without waiting for it; any failure is ignored.
using BrowserLauncher = std::function<void(const std::vector<std::string>& command)>;

// /usr/bin/open when `macos`, else xdg-open when a display is set (read at each Open). The
// command goes to `launch`, by default a detached child in its own process group; tests hand
// in a launcher that records the decision.
std::shared_ptr<BrowserOpener> MakeSystemBrowserOpener(bool macos, BrowserLauncher launch = {});

}  // namespace Halvorn::Client::Platform
