#include "app/cli_options.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "monitor/monitor_math.h"
#include "util/text.h"

namespace Halvorn::Client {
namespace {

// The result is a view into the caller's storage, so that text must outlive it.
std::string_view TrimIf(std::string_view text, bool (*drop)(char)) {
  while (!text.empty() && drop(text.front())) text.remove_prefix(1);
  while (!text.empty() && drop(text.back())) text.remove_suffix(1);
  return text;
}

// Only the ends are cut: ".t.example.org." becomes "t.example.org", and dots alone give an empty
// string.
std::string TrimDots(std::string_view text) {
  return std::string(TrimIf(text, [](char c) { return c == '.'; }));
}

// The IDNA ASCII form of a host name, or nothing when the name cannot be converted.
std::optional<std::string> ToAscii(const std::string& host) {
  char* raw = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &raw, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership before the result code is looked at, so each return below frees the library's
  // buffer. The last one copies the text out first.
  std::unique_ptr<char, decltype(&idn2_free)> owned(raw, &idn2_free);
  if (rc != IDN2_OK || raw == nullptr) return std::nullopt;
  return std::string(raw);
}

// A server URL as a message may show it: without its user information ("user:password@" before
// the host), which may hold a password. Read from the text itself, so that a text that is no
// valid URL (a space, a bad port) or has no scheme ("user:password@host") loses it as well.
std::string WithoutUserInfo(std::string_view text) {
  std::size_t start = 0;
  if (const auto scheme = text.find("://"); scheme != std::string_view::npos)
    start = scheme + 3;
  else if (text.starts_with("//"))
    start = 2;
  const std::size_t end = std::min(text.find_first_of("/?#", start), text.size());
  const std::size_t at = text.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, start)) + std::string(text.substr(start + at + 1));
}

enum class Kind { Flag, Value };
struct OptionSpec {
  std::string_view Name;
  Kind Takes;
};

// Names are in lower case because Parse compares them with the lowered argument; that is why "-Y"
// matches "-y". A new name also needs a branch in ApplyFlag or ApplyValue, or it would be accepted
// without any effect.
constexpr OptionSpec Options[] = {
    {"--help", Kind::Flag},     {"-h", Kind::Flag},       {"-?", Kind::Flag},         {"/?", Kind::Flag},
    {"--version", Kind::Flag},  {"-v", Kind::Flag},       {"--yes", Kind::Flag},      {"-y", Kind::Flag},
    {"--json", Kind::Flag},     {"--quick", Kind::Flag},  {"--no-speed", Kind::Flag}, {"--no-upload", Kind::Flag},
    {"--out", Kind::Value},     {"--sites", Kind::Value}, {"--server", Kind::Value},  {"--dns-zone", Kind::Value},
    {"--monitor", Kind::Value},
};

void ApplyFlag(CliOptions& o, std::string_view name) {
  if (name == "--help" || name == "-h" || name == "-?" || name == "/?")
    o.Help = true;
  else if (name == "--version" || name == "-v")
    o.Version = true;
  else if (name == "--yes" || name == "-y")
    o.Yes = true;
  else if (name == "--json")
    o.Json = true;
  else if (name == "--quick")
    o.Quick = true;
  else if (name == "--no-speed")
    o.NoSpeed = true;
  else if (name == "--no-upload")
    o.NoUpload = true;
}

void ApplyValue(CliOptions& o, std::string_view name, const std::string& value) {
  if (name == "--out") {
    o.Out = value;
  } else if (name == "--sites") {
    o.SitesGiven = true;
    for (std::string& host : CliOptions::ParseSites(value)) o.Sites.push_back(std::move(host));
  } else if (name == "--server") {
    if (!o.TrySetServer(value)) o.Error = "--server: '" + WithoutUserInfo(value) + "' is not a valid URL.";
  } else if (name == "--dns-zone") {
    o.DnsZone = TrimDots(value);
  } else if (name == "--monitor") {
    o.Monitor = Monitoring::MonitorMath::ParseDuration(value);
    if (!o.Monitor) o.Error = "--monitor: '" + value + "' is not a duration between 10s and 24h (e.g. 30m, 2h).";
  }
}

// An unknown argument as its message repeats it; a misspelt server option may carry a password
// in its URL.
std::string EchoedArgument(const std::string& typedName, const std::optional<std::string>& inlineValue) {
  if (inlineValue) return typedName + "=" + WithoutUserInfo(*inlineValue);
  return WithoutUserInfo(typedName);
}

}  // namespace

bool CliOptions::TrySetServer(std::string_view text) {
  auto url = Util::ParseOptionUrl(text);
  // User information ("user:password@") is refused here: no server call can use it, and a
  // password typed into the URL must go no further.
  if (!url || !url->IsHttp() || url->UserInfo) return false;
  // A refused text has returned by now and left all three URLs as they were. An accepted one
  // replaces the per-family URLs too, so --server also overrides ZELVRACHECK_SERVER4 and
  // ZELVRACHECK_SERVER6.
  Server = *url;
  Server4 = *url;
  Server6 = *url;
  return true;
}

std::vector<std::string> CliOptions::ParseSites(std::string_view text) {
  std::vector<std::string> hosts;
  std::size_t pos = 0;
  while (pos <= text.size() && hosts.size() < 10) {
    std::size_t end = text.find_first_of(",; \t", pos);
    std::string_view piece = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    // With no separator left, pos moves past the end and stops the loop. For "a.com," the comma at
    // 5 makes pos 6, the size of the text; one more round sees an empty piece and sets pos to 7.
    pos = end == std::string_view::npos ? text.size() + 1 : end + 1;

    piece = Util::TrimAscii(piece);
    piece = TrimIf(piece, [](char c) { return c == '"' || c == '\''; });
    if (piece.empty()) continue;

    std::string candidate(piece);
    // Gives a bare name a scheme, so that it takes the same way through the URL parser as a pasted
    // full address.
    if (candidate.find("://") == std::string::npos) candidate.insert(0, "http://");
    auto url = Util::ParseOptionUrl(candidate);
    // Unusable entries are skipped without an error, for example "localhost", which has no dot.
    if (!url || url->Kind != Util::Url::HostKind::Dns || url->Host.find('.') == std::string::npos) continue;

    std::string host = ToAscii(url->Host).value_or(url->Host);
    while (!host.empty() && host.back() == '.') host.pop_back();
    host = Util::AsciiLower(host);
    // A host of dots alone would leave an empty name: skip it rather than keep it.
    if (host.empty()) continue;
    // Compared only after conversion, dot trimming and lower-casing, so "Example.com,
    // example.com." yields one entry. The order of first appearance is kept.
    if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
  }
  return hosts;
}

CliOptions CliOptions::Parse(const std::vector<std::string>& args, const EnvLookup& lookup) {
  CliOptions o;
  auto env = [&](const char* name) -> std::optional<std::string> {
    auto value = lookup ? lookup(name) : std::nullopt;
    if (value && value->empty()) return std::nullopt;
    return value;
  };

  if (auto server = env("ZELVRACHECK_SERVER"); server && !o.TrySetServer(*server))
    o.Error = "ZELVRACHECK_SERVER is not a valid URL.";
  if (auto server4 = env("ZELVRACHECK_SERVER4")) {
    if (auto url = Util::ParseOptionUrl(*server4)) o.Server4 = *url;
  }
  if (auto server6 = env("ZELVRACHECK_SERVER6")) {
    if (auto url = Util::ParseOptionUrl(*server6)) o.Server6 = *url;
  }
  if (auto zone = env("ZELVRACHECK_DNS_ZONE")) o.DnsZone = TrimDots(*zone);
  if (auto origin = env("ZELVRACHECK_ORIGIN")) o.Origin = *origin;

  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string typedName = arg;
    std::optional<std::string> inlineValue;
    if (arg.size() >= 2 && arg.starts_with("--")) {
      if (auto eq = arg.find('=', 1); eq != std::string::npos) {
        typedName = arg.substr(0, eq);
        inlineValue = arg.substr(eq + 1);
      }
    }
    std::string name = Util::AsciiLower(typedName);
    auto spec =
        std::find_if(std::begin(Options), std::end(Options), [&](const OptionSpec& s) { return s.Name == name; });

    if (spec == std::end(Options)) {
      // The process serial number macOS may add when the program is opened from the Finder.
      if (!(typedName.size() >= 5 && typedName.starts_with("-psn_")))
        o.Error = "Unknown option '" + EchoedArgument(typedName, inlineValue) + "'. Try --help.";
    } else if (spec->Takes == Kind::Flag) {
      ApplyFlag(o, name);
    } else if (inlineValue) {
      ApplyValue(o, name, *inlineValue);
    } else if (i + 1 < args.size()) {
      ApplyValue(o, name, args[++i]);
    } else {
      o.Error = typedName + " needs a value.";
    }
    if (o.Error) break;
  }
  return o;
}

}  // namespace Halvorn::Client
