#pragma once
// Everything the command line and the environment can set for one run.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/url.h"
#include "build_config.h"

namespace Halvorn::Client {

namespace Detail {
// The operator's default server URLs are fixed at build time; a malformed one leaves an empty URL.
inline Util::Url DefaultUrl(const char* text) { return Util::ParseOptionUrl(text).value_or(Util::Url{}); }
}  // namespace Detail

// Maps an environment variable name to its value, or to nothing when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string&)>;

struct CliOptions {
  std::vector<std::string> Sites;                                 // lower-case host names of websites that do not work
  std::optional<std::string> Out;                                 // also write the report here
  Util::Url Server = Detail::DefaultUrl(Build::DefaultServer);    // main check server
  Util::Url Server4 = Detail::DefaultUrl(Build::DefaultServer4);  // reached over IPv4 only
  Util::Url Server6 = Detail::DefaultUrl(Build::DefaultServer6);  // reached over IPv6 only
  std::string DnsZone = Build::DefaultDnsZone;                    // zone of the DNS check's test names
  std::optional<std::string> Origin;                              // "Origin" header on check-server requests
  std::optional<std::string> Error;                               // option error; set means the run does not start
  bool SitesGiven = false;  // a --sites option was present (even with an empty list)
  bool Yes = false;
  bool NoUpload = false;
  bool Json = false;
  bool Quick = false;
  bool NoSpeed = false;
  bool Version = false;
  bool Help = false;
  std::optional<std::chrono::seconds> Monitor;  // watch this long before the checks

  // Questions may be asked (the presenter also requires standard input to be a terminal).
  bool Interactive() const { return !Yes && !Json; }

  // Environment first, then the arguments (without the program name). Problems land in Error.
  static CliOptions Parse(const std::vector<std::string>& args, const EnvLookup& lookup);

  // The accepted host names of a --sites value or an answer: at most 10, no duplicates.
  static std::vector<std::string> ParseSites(std::string_view text);

  // Sets Server, Server4 and Server6 when the text is an absolute http or https URL.
  bool TrySetServer(std::string_view text);
};

}  // namespace Halvorn::Client
