#pragma once
// The check servers the client works with, as the application hands them in: read once from
// the options or the environment, carried as URLs from there on.
#include <optional>
#include <string>

#include "util/url.h"

namespace Halvorn::Client::Api {

// The three server URLs and the optional Origin header value the client works with.
struct ServerSet {
  Util::Url Server;   // the main server URL
  Util::Url Server4;  // the IPv4-only server URL
  Util::Url Server6;  // the IPv6-only server URL
  std::optional<std::string> Origin;

  bool operator==(const ServerSet&) const = default;
};

}  // namespace Halvorn::Client::Api
