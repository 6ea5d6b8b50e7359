#pragma once
// The small part of URL handling the check-server client needs: absolute http(s) URLs, their
// authority, and a server URL combined with an absolute path or another port.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Halvorn::Client::Api {

struct UrlParts {
    std::string Scheme;          // "https" or "http", lower case
    std::string Host;            // a name (lower case) or an IP literal without brackets
    bool HostIsIpv6 = false;     // the host was written in brackets
    std::uint16_t Port = 0;      // the explicit port, else the scheme's default
    bool ExplicitPort = false;   // the URL named its port
    std::string Target = "/";    // path and query, never empty; the fragment is dropped

    bool IsHttps() const { return Scheme == "https"; }
    // "host" or "[v6]", with ":port" unless it is the scheme's default: the Host header.
    std::string Authority() const;
    // scheme "://" authority: the URL cut after its authority.
    std::string Root() const;
    std::string ToString() const { return Root() + Target; }
};

// An absolute http or https URL; empty for anything else (user info, a bad port, no host, a
// host with characters that have no place in a host name).
std::optional<UrlParts> ParseUrl(std::string_view url);

// The URL with its path (and query) replaced by an absolute path.
UrlParts WithTarget(UrlParts url, std::string target);

// A redirect target: an absolute URL, or a path relative to the current URL.
std::optional<UrlParts> ResolveLocation(const UrlParts& base, std::string_view location);

}  // namespace Halvorn::Client::Api
