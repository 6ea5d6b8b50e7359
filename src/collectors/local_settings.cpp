#include "collectors/local_settings.h"

#include <chrono>

#include "contract/report.h"
#include "parsing/hosts_file_parser.h"
#include "parsing/mac_tool_parsers.h"
#include "parsing/proxy_parsers.h"
#include "parsing/wifi_parsers.h"
#include "platform/bounded_file.h"
#include "platform/file_reader.h"
#include "platform/os_description.h"
#include "platform/proxy_environment.h"
#include "platform/wifi_source.h"
#include "util/cancel.h"
#include "util/process.h"
#include "util/text.h"

namespace Halvorn::Client::Collectors {

namespace {

// Passed to the parser as its limit on entries; the byte bound below limits the read itself.
constexpr std::size_t MaxHostsEntries = 100;
// A hosts file of a few thousand lines is large; past this only the beginning is read.
constexpr std::size_t HostsFileBound = 1u << 20;

// A full path, so the tool found does not depend on the search path.
constexpr const char* WindowsNetsh = "C:\\Windows\\System32\\netsh.exe";

// Accepts a null system. A macOS system without a process runner gives false, and callers then go
// on to the platform readers.
bool UseTools(const std::shared_ptr<const Platform::System>& system) {
  return system && system->IsMacos() && system->Processes;
}

bool UseWindowsTools(const std::shared_ptr<const Platform::System>& system) {
  return system && system->IsWindows() && system->Processes;
}

// The per-user settings of the other system's registry. There is no registry on the
// platforms this program is built for: opening it fails at once and the fields read so far
// stay.
bool ReadRegistry(Contracts::ProxyInfo&) { return false; }

// The system is held by reference across the wait, so the caller must keep it alive; the
// collectors do so through the shared pointer in their own coroutine frame.
asio::awaitable<std::optional<Util::Proc::Result>> Run(const Platform::System& system, std::string file,
                                                       std::vector<std::string> args, std::chrono::seconds limit,
                                                       Util::CancelToken cancel) {
  co_return co_await system.Processes->RunAsync(std::move(file), std::move(args), limit, std::move(cancel));
}

// "user:password@host:port" -> "host:port": everything up to the last "@" is user
// information (host names and ports never hold one).
std::string WithoutUserInfo(std::string_view text) {
  // Searching from the end copes with an unescaped "@" in a password: "user:p@ss@proxy:8080" gives
  // "proxy:8080". Text without "@" comes back unchanged.
  auto at = text.rfind('@');
  return std::string(at == std::string_view::npos ? text : text.substr(at + 1));
}

// A URL with the user information of its authority removed.
std::string UrlWithoutUserInfo(std::string_view url) {
  auto scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  auto end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

// One proxy variable's value as "host[:port]" ("socks=" before a SOCKS proxy); none for a
// value that names no usable host.
std::optional<std::string> ProxyText(std::string_view value) {
  value = Util::TrimAscii(value);
  bool socks = false;
  if (auto scheme = value.find("://"); scheme != std::string_view::npos) {
    // A prefix test, so "socks", "socks4", "socks5" and "socks5h" all count, in any letter case.
    socks = Util::AsciiLower(value.substr(0, scheme)).rfind("socks", 0) == 0;
    value = value.substr(scheme + 3);
  }
  // User information goes before the path is cut: with a raw "/" in the password, as in
  // "u:a/b@host:80", the other order would keep "u:a" and lose the host.
  if (auto at = value.rfind('@'); at != std::string_view::npos) value = value.substr(at + 1);
  if (auto end = value.find_first_of("/?#"); end != std::string_view::npos) value = value.substr(0, end);
  // The length is tested after the cuts, so long credentials do not make a usable host fail.
  if (value.empty() || value.size() > 255) return std::nullopt;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '"' || c == '\\') return std::nullopt;  // host names and ports only
  }
  return (socks ? "socks=" : "") + std::string(value);
}

// The lower-case name wins, and a blank value counts as unset, so it does not hide a filled
// upper-case one. The value is returned untrimmed; callers trim it.
std::optional<std::string> EitherCase(const Platform::ProxyEnvironment& env, std::string_view lower) {
  if (auto v = env.Variable(lower); v && !Util::TrimAscii(*v).empty()) return v;
  if (auto v = env.Variable(Util::AsciiUpper(lower)); v && !Util::TrimAscii(*v).empty()) return v;
  return std::nullopt;
}

// Joins an existing closing bracket instead of adding a second pair: "Name 1 (abc)" with "arm64"
// gives "Name 1 (abc, arm64)", while "Name 1" gives "Name 1 (arm64)".
std::string AppendArchitecture(std::string description, const std::string& architecture) {
  if (!description.empty() && description.back() == ')') {
    description.pop_back();
    return description + ", " + architecture + ")";
  }
  return description + " (" + architecture + ")";
}

}  // namespace

// ---------------------------------------------------------------- Wi-Fi

asio::awaitable<std::optional<Contracts::WifiInfo>> WifiCollector::CollectAsync(
    std::shared_ptr<const Platform::System> system, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  if (UseTools(system)) {
    std::vector<std::string> args{"SPAirPortDataType", "-json"};
    auto r = co_await Run(*system, "/usr/sbin/system_profiler", std::move(args), std::chrono::seconds(20), cancel);
    // Absent means the Wi-Fi state could not be read; a tool that did not start and one that
    // failed are treated alike.
    if (!r || !r->Ok()) co_return std::nullopt;
    co_return Parsing::WifiParsers::ParseSystemProfiler(r->StdOut);
  }
  if (UseWindowsTools(system)) {
    std::vector<std::string> args{"wlan", "show", "interfaces"};
    auto r = co_await Run(*system, WindowsNetsh, std::move(args), std::chrono::seconds(20), cancel);
    if (!r || !r->Ok()) co_return std::nullopt;
    co_return Parsing::WifiParsers::ParseNetsh(r->StdOut);
  }
  // Reached when no tool applies, which includes macOS or Windows without a process runner.
  if (!system || !system->Wifi) co_return std::nullopt;
  co_return co_await system->Wifi->ReadAsync(cancel);
}

// ---------------------------------------------------------------- proxy

Contracts::ProxyInfo ProxyCollector::FromEnvironment(const Platform::ProxyEnvironment& environment) {
  Contracts::ProxyInfo info;
  // These values stand unless a variable below names a usable proxy.
  info.System = "direct";
  info.AutoDetect = false;
  // "no_proxy=*" exempts every host: the same as no proxy at all.
  if (auto none = EitherCase(environment, "no_proxy"); none && Util::TrimAscii(*none) == "*") return info;
  // The kinds in the listing's order: HTTPS, HTTP, then the catch-all (SOCKS on macOS).
  for (std::string_view name : {"https_proxy", "http_proxy", "all_proxy"}) {
    auto value = EitherCase(environment, name);
    if (!value) continue;
    if (auto text = ProxyText(*value)) {
      info.System = std::move(*text);
      break;
    }
  }
  return info;
}

// Absent fields stay absent. The PAC address needs the URL form, since cutting at the last "@" of
// the whole text would drop its scheme and could cut into its path.
Contracts::ProxyInfo ProxyCollector::WithoutCredentials(Contracts::ProxyInfo info) {
  if (info.System) info.System = WithoutUserInfo(*info.System);
  if (info.User) info.User = WithoutUserInfo(*info.User);
  if (info.PacUrl) info.PacUrl = UrlWithoutUserInfo(*info.PacUrl);
  return info;
}

asio::awaitable<std::optional<Contracts::ProxyInfo>> ProxyCollector::CollectAsync(
    std::shared_ptr<const Platform::System> system, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  if (UseTools(system)) {
    std::vector<std::string> args{"--proxy"};
    auto r = co_await Run(*system, "/usr/sbin/scutil", std::move(args), std::chrono::seconds(5), cancel);
    // A failed tool gives no record, which differs from a "direct" record saying that no proxy is
    // set.
    if (!r || !r->Ok()) co_return std::nullopt;
    co_return WithoutCredentials(Parsing::ProxyParsers::ParseScutil(r->StdOut));
  }
  if (UseWindowsTools(system)) {
    std::vector<std::string> args{"winhttp", "show", "proxy"};
    auto r = co_await Run(*system, WindowsNetsh, std::move(args), std::chrono::seconds(5), cancel);
    if (!r || !r->Ok()) co_return std::nullopt;
    Contracts::ProxyInfo info;
    info.System = Parsing::ProxyParsers::ParseProxyServer(r->StdOut);
    (void)ReadRegistry(info);
    co_return WithoutCredentials(std::move(info));
  }
  if (!system || !system->Proxy) co_return std::nullopt;
  // ProxyText has already cut the user information here; the call keeps one rule for every path
  // that returns a record.
  co_return WithoutCredentials(FromEnvironment(*system->Proxy));
}

// ---------------------------------------------------------------- hosts file

asio::awaitable<std::vector<std::string>> HostsFileCollector::CollectFromAsync(
    std::shared_ptr<const Platform::FileReader> files, std::string path, Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  // Missing or unreadable: no entries. Huge, binary or not UTF-8: the first complete lines
  // of the bound, made valid UTF-8. One byte past the bound tells a cut file from a full one.
  std::optional<std::string> bytes = files ? files->Read(path, HostsFileBound + 1) : std::nullopt;
  cancel.ThrowIfCancellationRequested();
  if (!bytes) co_return std::vector<std::string>{};
  Platform::BoundedText text;
  text.Truncated = bytes->size() > HostsFileBound;
  if (text.Truncated) bytes->resize(HostsFileBound);
  text.Bytes = std::move(*bytes);
  co_return Parsing::HostsFileParser::ParseCustomEntries(Platform::CompleteLinesUtf8(text), MaxHostsEntries);
}

asio::awaitable<std::vector<std::string>> HostsFileCollector::CollectAsync(
    std::shared_ptr<const Platform::System> system, Util::CancelToken cancel) {
  std::shared_ptr<const Platform::FileReader> files = system ? system->Files : nullptr;
  co_return co_await CollectFromAsync(std::move(files), "/etc/hosts", std::move(cancel));
}

// ---------------------------------------------------------------- operating system

asio::awaitable<std::string> DeviceCollector::DescribeOsAsync(std::shared_ptr<const Platform::System> system,
                                                              Util::CancelToken cancel) {
  cancel.ThrowIfCancellationRequested();
  // A borrowed pointer: the shared pointer in this coroutine's frame keeps the object alive across
  // the wait below.
  const Platform::OsDescription* platform = system ? system->Description.get() : nullptr;
  const std::string architecture =
      Util::AsciiLower(platform ? platform->Architecture() : Platform::UnameArchitecture());
  std::optional<std::string> description;
  if (UseTools(system)) {
    std::vector<std::string> none;
    auto r = co_await Run(*system, "/usr/bin/sw_vers", std::move(none), std::chrono::seconds(5), cancel);
    // On failure the description stays absent and the general platform text is used; the product
    // name is not tried on this branch.
    if (r && r->Ok()) description = Parsing::MacToolParsers::ParseOsVersion(r->StdOut);
  } else if (platform) {
    description = platform->ProductName();
  }
  if (!description) description = platform ? platform->PlatformText() : Platform::UnamePlatformText();
  // The architecture is appended last, whichever source gave the text.
  co_return AppendArchitecture(std::move(*description), architecture);
}

// Everything that is neither macOS nor Windows is reported as "linux", a null system included.
std::string DeviceCollector::OsName(std::shared_ptr<const Platform::System> system) {
  if (system && system->IsMacos()) return "macos";
  if (system && system->IsWindows()) return "windows";
  return "linux";
}

}  // namespace Halvorn::Client::Collectors
