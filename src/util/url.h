#pragma once
// Absolute URLs: one type, the text forms the program sends or shows, and the acceptance
// rules of each kind of URL it takes in (an option or environment URL, an http(s) request
// URL, a UPnP location or control URL). RFC 3986 reading, dot-segment removal and reference
// resolution are Boost.URL's; what is ours is the leniency on top (blanks and non-ASCII bytes
// after the authority are percent-encoded first) and the rules of each kind.
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace Halvorn::Client::Util {

struct Url {
  enum class HostKind { Dns, IPv4, IPv6 };

  std::string Scheme;                   // lower case, e.g. "https"
  bool HasAuthority = false;            // "//" present
  std::optional<std::string> UserInfo;  // before "@", as written
  std::string Host;                     // lower case (ASCII letters); an IPv6 literal without its brackets
  HostKind Kind = HostKind::Dns;        // IPv4 for a dotted-quad address literal, IPv6 for a bracketed one
  std::optional<std::uint16_t> Port;    // as written; absent when none (readers may drop the default)
  std::string Path;
  std::optional<std::string> Query;     // without "?"
  std::optional<std::string> Fragment;  // without "#"

  bool operator==(const Url&) const = default;

  static std::optional<std::uint16_t> DefaultPort(std::string_view scheme);

  bool IsHttp() const { return Scheme == "http" || Scheme == "https"; }
  bool IsHttps() const { return Scheme == "https"; }

  // The port to connect to: the written one, else the scheme's default.
  std::optional<std::uint16_t> EffectivePort() const;
  // Host as it appears in a URL: IPv6 literals in brackets.
  std::string HostText() const;
  // Host text plus ":port" unless the port is the scheme's default: the Host header.
  std::string Authority() const;
  // scheme://authority, without user information, path or query.
  std::string Origin() const;
  // "?query", or empty when there is none.
  std::string QueryText() const;
  // Path (at least "/") and query, as sent in an HTTP request line.
  std::string RequestTarget() const;
  // The normalised form scheme://[userinfo@]authority target (no fragment).
  std::string ToString() const;
  // The URL as text (RFC 3986 section 5.3 recomposition), fragment included.
  std::string Text() const;
};

std::ostream& operator<<(std::ostream& out, const Url& url);

// ---- RFC 3986 (the UPnP location, URLBase and control URLs) ---------------------------------

// Reads text as an absolute URL (a scheme is required). Control characters and malformed
// authorities are refused; blanks, non-ASCII bytes and characters that a URL may not hold
// literally are percent-encoded. Dot segments are removed from the path and the scheme's
// default port is dropped; http and https need a host.
std::optional<Url> ParseAbsoluteUrl(std::string_view text);

// Resolves a URI reference against an absolute base (RFC 3986 section 5.2, strict).
// An absolute reference stands by itself. None when the reference does not read.
std::optional<Url> ResolveUrl(const Url& base, std::string_view reference);

// ---- URLs from the command line and the environment ----------------------------------------

// Any scheme with "scheme://" and a host; text kept as written (no encoding, no dot
// removal; the path is "/" when empty, the fragment dropped). Refuses white space, control
// characters (C0, DEL, C1) and invalid UTF-8; a host of digits and dots must be an IPv4 address.
std::optional<Url> ParseOptionUrl(std::string_view text);

// ---- http(s) request URLs of the check-server client -----------------------------------------

// An absolute http or https URL; empty for anything else (user info, a bad port or port 0, no
// host, a host with characters that have no place in a host name). IPv6 hosts are written in
// their canonical form; the target is percent-encoded so that no space, control character or
// non-ASCII byte reaches a request line.
std::optional<Url> ParseHttpUrl(std::string_view text);

// The same rules for a URL already read (an option's or the environment's server URL): the
// request form, or empty when it is none.
std::optional<Url> HttpRequestUrl(Url url);

// The URL with its path and query replaced by `target` (made absolute and percent-encoded as above).
Url WithRequestTarget(Url url, std::string_view target);

// A redirect target: an absolute http(s) URL, a network-path reference, or a path
// absolute or relative to the current URL.
std::optional<Url> ResolveRedirect(const Url& base, std::string_view location);

}  // namespace Halvorn::Client::Util
