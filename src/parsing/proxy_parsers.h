#pragma once
// Readers of the system's proxy settings as the tools print them.

#include <string>
#include <string_view>

#include "contract/report.h"

namespace Halvorn::Client::Parsing::ProxyParsers {

// `scutil --proxy`: the first enabled kind of HTTPS, HTTP and SOCKS with a
// host gives `System` ("host[:port]", "socks=" before a SOCKS proxy), else
// "direct"; `PacUrl` when automatic configuration is enabled; `AutoDetect`
// always present; `User` absent.
Contracts::ProxyInfo ParseScutil(std::string_view listing);

// The Windows proxy listing ("Proxy Server(s) :  host:port"): the proxy text
// or "direct".
std::string ParseProxyServer(std::string_view listing);

// Whether the text contains ":", "=" or ".".
bool IsHostLike(std::string_view text);

}  // namespace Halvorn::Client::Parsing::ProxyParsers
