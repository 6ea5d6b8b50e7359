#pragma once
// Opens a link in the user's browser: /usr/bin/open on macOS, xdg-open on Linux when a display
// is set. The link is one argument of an argument list (never a shell command line).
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

// Starts the browser for url without waiting for it; any failure is ignored.
void OpenInBrowser(std::string_view url);

// The facility: opens a link the way the running platform does.
class BrowserOpener {
 public:
  virtual ~BrowserOpener() = default;
  virtual void Open(std::string_view url) = 0;
};

// /usr/bin/open when `macos`, else xdg-open when a display is set.
std::shared_ptr<BrowserOpener> MakeSystemBrowserOpener(bool macos);

}  // namespace Halvorn::Client::Platform
