#include "api/start_info.h"

#include <tuple>

#include "contract/json_fields.h"

namespace Halvorn::Contracts {

// The session record's own table: same rules as the report's records.
template <>
struct JsonTable<Client::Api::StartInfo> {
  using R = Client::Api::StartInfo;
  static constexpr std::string_view Name = "StartInfo";
  static constexpr auto Fields = std::make_tuple(
      JsonField<R, &R::Token>{"token"}, JsonField<R, &R::Address>{"address"}, JsonField<R, &R::IpVersion>{"ip_version"},
      JsonField<R, &R::ProbePort>{"probe_port"}, JsonField<R, &R::ProbeSizes>{"probe_sizes"});
};

}  // namespace Halvorn::Contracts

#include "contract/json_codec.h"
#include "contract/json_error.h"

namespace Halvorn::Client::Api {

std::string ToString(const StartInfo& info) {
  std::string out = "StartInfo { Token = ";
  if (info.Token) out += *info.Token;
  out += ", Address = ";
  if (info.Address) out += *info.Address;
  out += ", IpVersion = " + std::to_string(info.IpVersion);
  out += ", ProbePort = " + std::to_string(info.ProbePort);
  out += ", ProbeSizes = ";
  if (info.ProbeSizes) {
    out += "[";
    bool first = true;
    for (const auto& size : *info.ProbeSizes) {
      if (!first) out += ", ";
      first = false;
      if (size) out += std::to_string(*size);
    }
    out += "]";
  }
  out += " }";
  return out;
}

std::optional<StartInfo> ReadStartInfo(std::string_view json) {
  auto info = Contracts::Read<StartInfo>(json);
  // The sizes are plain integers: a null among them is a wrong value type, not a size to skip.
  if (info && info->ProbeSizes)
    for (const auto& size : *info->ProbeSizes)
      if (!size) throw Contracts::JsonError("null where a probe size is required");
  return info;
}

std::string WriteStartInfo(const StartInfo& info) { return Contracts::WriteCompact(info); }

bool IsValidSessionToken(std::string_view token) {
  if (token.empty() || token.size() > 128) return false;
  // "." and ".." would change the path they are put into.
  if (token.find_first_not_of('.') == std::string_view::npos) return false;
  for (char c : token) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace Halvorn::Client::Api
