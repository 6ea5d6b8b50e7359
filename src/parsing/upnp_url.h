#pragma once
// Absolute URLs and relative-reference resolution (RFC 3986) for the UPnP exchange:
// the SSDP location, the description's URLBase and the services' control URLs.

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace Halvorn::Client::Parsing {

struct Url {
    std::string Scheme;                   // lower case
    bool HasAuthority = false;            // "//" present
    std::optional<std::string> UserInfo;  // before "@", as written
    std::string Host;                     // lower case; an IPv6 literal without its brackets
    std::optional<std::uint16_t> Port;    // absent when not written, empty, or the scheme's default
    std::string Path;
    std::optional<std::string> Query;     // without "?"
    std::optional<std::string> Fragment;  // without "#"

    bool operator==(const Url&) const = default;

    // The URL as text (RFC 3986 section 5.3 recomposition).
    std::string Text() const;
    // The port to connect to: the written one, else 80 for http and 443 for https.
    std::optional<std::uint16_t> EffectivePort() const;
    // Path (at least "/") and query, as sent in an HTTP request line.
    std::string RequestTarget() const;
    // The host as written in a URL: an IPv6 literal in brackets.
    std::string HostText() const;
};

std::ostream& operator<<(std::ostream& out, const Url& url);

// Reads text as an absolute URL (a scheme is required). Control characters and malformed
// authorities are refused; blanks, non-ASCII bytes and characters that a URL may not hold
// literally are percent-encoded. Dot segments are removed from the path.
std::optional<Url> ParseAbsoluteUrl(std::string_view text);

// Resolves a URI reference against an absolute base (RFC 3986 section 5.2, strict).
// An absolute reference stands by itself. None when the reference does not read.
std::optional<Url> ResolveUrl(const Url& base, std::string_view reference);

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view path);

}  // namespace Halvorn::Client::Parsing
