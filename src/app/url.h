#pragma once
// A small parser for absolute URLs of the form scheme://[userinfo@]host[:port][/path][?query][#fragment].
// Header-only so that every library that handles server or site URLs can use it without linking the app.
#include <arpa/inet.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/text.h"

namespace Halvorn::Client::Util {

struct Url {
  enum class HostKind { Dns, IPv4, IPv6 };

  std::string Scheme;    // lower case, e.g. "https"
  std::string UserInfo;  // text before "@" in the authority; empty when none
  std::string Host;      // lower case (ASCII letters); an IPv6 literal without its brackets
  HostKind Kind = HostKind::Dns;
  uint16_t Port = 0;       // the given port, else the scheme's default (0 when the scheme has none)
  bool PortGiven = false;  // whether the text named a port
  std::string Path;        // starts with "/"; "/" when the text had none
  std::string Query;       // with its leading "?", or empty

  bool operator==(const Url&) const = default;

  static std::optional<uint16_t> DefaultPort(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
  }

  bool IsHttp() const { return Scheme == "http" || Scheme == "https"; }

  // Host as it appears in a URL or a Host header: IPv6 literals in brackets.
  std::string HostText() const { return Kind == HostKind::IPv6 ? "[" + Host + "]" : Host; }

  // Host, plus ":port" when the port differs from the scheme's default.
  std::string HostAndPort() const {
    auto def = DefaultPort(Scheme);
    if (PortGiven && (!def || *def != Port)) return HostText() + ":" + std::to_string(Port);
    return HostText();
  }

  // scheme://host[:port] without path, query or user information.
  std::string Origin() const { return Scheme + "://" + HostAndPort(); }

  // The normalised text form: scheme://[userinfo@]host[:port]path[query] (no fragment).
  std::string ToString() const {
    std::string out = Scheme + "://";
    if (!UserInfo.empty()) out += UserInfo + "@";
    out += HostAndPort();
    out += Path.empty() ? "/" : Path;
    out += Query;
    return out;
  }

  // The same server with another path (and query); `pathAndQuery` should start with "/".
  Url WithPath(std::string_view pathAndQuery) const {
    Url copy = *this;
    auto q = pathAndQuery.find('?');
    copy.Path = std::string(pathAndQuery.substr(0, q));
    if (copy.Path.empty() || copy.Path.front() != '/') copy.Path.insert(copy.Path.begin(), '/');
    copy.Query = q == std::string_view::npos ? std::string() : std::string(pathAndQuery.substr(q));
    return copy;
  }

  // Parses an absolute URL with an authority; nothing for relative, hostless or malformed text.
  static std::optional<Url> Parse(std::string_view text) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto lower = [](std::string s) {
      for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      return s;
    };
    // No white space or control characters anywhere, and valid UTF-8 throughout.
    for (unsigned char c : text)
      if (c <= 0x20 || c == 0x7F) return std::nullopt;
    // C1 controls (U+0080-U+009F) are refused as well.
    if (!Util::IsValidUtf8(text)) return std::nullopt;
    for (char32_t cp : Util::DecodeUtf8(text))
      if (cp >= 0x80 && cp <= 0x9F) return std::nullopt;

    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    std::string_view scheme = text.substr(0, sep);
    if (!isAlpha(scheme.front())) return std::nullopt;
    for (char c : scheme)
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;

    Url url;
    url.Scheme = lower(std::string(scheme));
    std::string_view rest = text.substr(sep + 3);
    auto authEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authEnd);
    std::string_view tail = authEnd == std::string_view::npos ? std::string_view() : rest.substr(authEnd);

    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.UserInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }

    std::string_view host;
    std::string_view port;
    bool hasPort = false;
    if (!authority.empty() && authority.front() == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = authority.substr(1, close - 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        hasPort = true;
        port = after.substr(1);
      }
      std::string literal(host);
      in6_addr addr{};
      if (inet_pton(AF_INET6, literal.c_str(), &addr) != 1) return std::nullopt;
      url.Kind = HostKind::IPv6;
    } else {
      auto colon = authority.rfind(':');
      host = authority.substr(0, colon);
      if (colon != std::string_view::npos) {
        hasPort = true;
        port = authority.substr(colon + 1);
      }
      if (host.empty()) return std::nullopt;
      bool digitsAndDots = true;
      for (unsigned char c : host) {
        bool ok = isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '.' ||
                  c == '_' || c == '~' || c >= 0x80;
        if (!ok) return std::nullopt;
        if (!isDigit(static_cast<char>(c)) && c != '.') digitsAndDots = false;
      }
      // A host of digits and dots only is an address literal, never a name.
      if (digitsAndDots) {
        std::string literal(host);
        in_addr addr{};
        if (inet_pton(AF_INET, literal.c_str(), &addr) != 1) return std::nullopt;
        url.Kind = HostKind::IPv4;
      }
    }
    if (host.empty()) return std::nullopt;
    url.Host = lower(std::string(host));

    auto def = DefaultPort(url.Scheme);
    url.Port = def.value_or(0);
    if (hasPort && !port.empty()) {
      unsigned value = 0;
      auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc() || ptr != port.data() + port.size() || value > 65535) return std::nullopt;
      url.Port = static_cast<uint16_t>(value);
      url.PortGiven = true;
    }

    tail = tail.substr(0, tail.find('#'));
    auto q = tail.find('?');
    url.Path = std::string(tail.substr(0, q));
    if (url.Path.empty()) url.Path = "/";
    if (q != std::string_view::npos) url.Query = std::string(tail.substr(q));
    return url;
  }
};

}  // namespace Halvorn::Client::Util
