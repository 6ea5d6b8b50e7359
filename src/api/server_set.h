#pragma once
// The check servers the client works with, as the application hands them in.
#include <optional>
#include <string>

namespace Halvorn::Client::Api {

// The three server URLs and the optional Origin header value the client works with.
struct ServerSet {
  std::string Server;   // the main server URL
  std::string Server4;  // the IPv4-only server URL
  std::string Server6;  // the IPv6-only server URL
  std::optional<std::string> Origin;

  bool operator==(const ServerSet&) const = default;
};

}  // namespace Halvorn::Client::Api
