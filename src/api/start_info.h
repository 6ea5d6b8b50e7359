#pragma once
// One test session on the check server: the reply of "/v1/start".
//
// Read and written through its own field table on the report's JSON module (same rules as the
// report: explicit keys, case-sensitive, unknown keys skipped, absent values left out).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract/field_types.h"

namespace Halvorn::Client::Api {

struct StartInfo {
  // The session token carried in the probe and result paths. A `null` from the server makes it
  // absent; the client refuses a session whose token is not a valid path segment.
  Contracts::Text Token{""};
  // The client address that the server saw on this session's connection.
  Contracts::Text Address;
  // The IP version of that connection (4 or 6).
  std::int32_t IpVersion = 0;
  // The server port that the size probes (and load requests) of this session go to.
  std::int32_t ProbePort = 0;
  // The body sizes, in bytes, that the size probes ask for.
  Contracts::List<std::int32_t> ProbeSizes{std::in_place};

  // The token, or empty text when absent.
  std::string TokenText() const { return Token.value_or(std::string()); }
  // The present probe sizes, in the server's order.
  std::vector<std::int32_t> Sizes() const { return Contracts::PresentValues(ProbeSizes); }

  bool operator==(const StartInfo&) const = default;
};

// "StartInfo { Token = ..., Address = ..., IpVersion = 6, ProbePort = 8446, ProbeSizes = [1200, 1400] }"
std::string ToString(const StartInfo& info);

// Strict reading of a "/v1/start" body: empty for the literal null; JsonError for anything that
// is not a StartInfo (not JSON, a wrong value type such as text for "ip_version").
std::optional<StartInfo> ReadStartInfo(std::string_view json);

// The compact form: token and address when present, ip_version and probe_port always,
// probe_sizes when present.
std::string WriteStartInfo(const StartInfo& info);

// A token that is safe to put into a URL path and a DNS label: 1-128 characters, each an
// unreserved URL character (letters, digits, "-", ".", "_", "~").
bool IsValidSessionToken(std::string_view token);

}  // namespace Halvorn::Client::Api
