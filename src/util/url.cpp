#include "util/url.h"

#include <arpa/inet.h>

#include <charconv>

#include <boost/asio/ip/address_v6.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "util/text.h"

namespace Halvorn::Client::Util {
namespace {

constexpr char Hex[] = "0123456789ABCDEF";

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters no URL may hold literally (besides blanks, controls and non-ASCII bytes).
bool IsUnsafe(char c) {
  return c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' || c == '{' || c == '|' || c == '}';
}

// A "%" followed by two hexadecimal digits.
bool IsEscapeAt(std::string_view s, std::size_t i) {
  // The index test keeps both digits inside the text, so a "%4" at the very end is no escape.
  return i + 2 < s.size() && s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2]);
}

// The high four bits come first: 0xE9 gives "%E9".
void AppendEscaped(std::string& out, unsigned char b) {
  out += '%';
  out += Hex[b >> 4];
  out += Hex[b & 0x0F];
}

bool ValidScheme(std::string_view s) {
  // Digits are allowed later on but not in front, so "1http" fails.
  if (s.empty() || !IsAlpha(s[0])) return false;
  for (char c : s)
    if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The parts of a URI reference as written (RFC 3986 appendix B), nothing checked yet.
struct RawReference {
  std::optional<std::string_view> Scheme;
  std::optional<std::string_view> Authority;
  std::string_view Path;
  std::optional<std::string_view> Query;
  std::optional<std::string_view> Fragment;
};

std::optional<RawReference> SplitReference(std::string_view text) {
  RawReference ref;
  // A ":" ends a scheme only when no "/", "?" or "#" comes before it, so "a/b:c" is a path.
  const auto firstDelim = text.find_first_of(":/?#");
  // An empty scheme, as in ":x", is the only thing refused here; any other text splits somehow.
  if (firstDelim == 0 && text[0] == ':') return std::nullopt;
  if (firstDelim != std::string_view::npos && text[firstDelim] == ':') {
    ref.Scheme = text.substr(0, firstDelim);
    text.remove_prefix(firstDelim + 1);
  }
  if (text.starts_with("//")) {
    text.remove_prefix(2);
    const auto end = text.find_first_of("/?#");
    // When no delimiter follows, `end` is npos and substr takes the whole rest.
    ref.Authority = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end);
  }
  // The fragment must be cut off before the query is looked for, since a "?" after "#" belongs to
  // the fragment: "p#a?b" has the fragment "a?b" and no query.
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    ref.Fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  if (const auto question = text.find('?'); question != std::string_view::npos) {
    ref.Query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  ref.Path = text;
  return ref;
}

// userinfo "@" host [":" port], split as written.
struct RawAuthority {
  std::optional<std::string_view> UserInfo;
  std::string_view Host;
  bool Bracketed = false;  // an IP literal in "[...]"
  std::string_view Port;   // empty when absent or empty
};

std::optional<RawAuthority> SplitAuthority(std::string_view authority) {
  RawAuthority out;
  // The last "@" separates, so "a@b@h" has the host "h" and the user info "a@b". ReadReference
  // later refuses the unescaped "@" in that user info.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.UserInfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
  }
  // Brackets are handled first because the colons inside an IPv6 address would otherwise pass for
  // the port separator.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    out.Host = authority.substr(1, close - 1);
    out.Bracketed = true;
    const auto rest = authority.substr(close + 1);
    if (!rest.empty()) {
      // Only a port may follow the bracket, so "[::1]x" fails.
      if (rest[0] != ':') return std::nullopt;
      out.Port = rest.substr(1);
    }
  } else {
    // An unbracketed "::1" splits into the host ":" and the port "1". The host checks of all three
    // readers then refuse the colon.
    const auto colon = authority.rfind(':');
    out.Host = authority.substr(0, colon);
    if (colon != std::string_view::npos) out.Port = authority.substr(colon + 1);
  }
  return out;
}

// Digits only, at most 65535; an empty text is no port.
bool ReadPort(std::string_view text, std::optional<std::uint16_t>& port) {
  // `port` is left untouched, so "host:" reads the same as "host".
  if (text.empty()) return true;
  for (char c : text)
    if (!IsDigit(c)) return false;
  unsigned value = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both range tests are needed: from_chars reports numbers too large for unsigned, while 65536
  // still fits there and must be caught by the comparison.
  if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return false;
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool IsIpv6Literal(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  const std::string literal(text);
  in6_addr addr{};
  return inet_pton(AF_INET6, literal.c_str(), &addr) == 1;
}

bool IsIpv4Literal(std::string_view text) {
  const std::string literal(text);
  in_addr addr{};
  return inet_pton(AF_INET, literal.c_str(), &addr) == 1;
}

// Also true for an empty text, which SetHost excludes itself and ParseOptionUrl refuses
// beforehand.
bool DigitsAndDots(std::string_view host) {
  for (char c : host)
    if (!IsDigit(c) && c != '.') return false;
  return true;
}

// Sets Host and Kind from a checked host text.
void SetHost(Url& url, std::string_view host, bool bracketed) {
  // Host is kept without brackets; HostText puts them back by Kind. A dotted number that is no
  // address, such as "1.2.3", becomes Dns here, but ParseOptionUrl turns it down before this call.
  url.Host = AsciiLower(host);
  if (bracketed)
    url.Kind = Url::HostKind::IPv6;
  else if (!host.empty() && DigitsAndDots(host) && IsIpv4Literal(host))
    url.Kind = Url::HostKind::IPv4;
  else
    url.Kind = Url::HostKind::Dns;
}

// The RFC 3986 reader drops only the web schemes' default ports (80 for http, 443 for https),
// so that equal locations written differently compare equal.
void DropDefaultPort(Url& url) {
  // Other schemes keep an explicit default port in the Url, so Text shows it while Authority
  // leaves it out.
  if (!url.Port || !url.IsHttp()) return;
  if (*url.Port == (url.IsHttps() ? 443 : 80)) url.Port.reset();
}

// ---- RFC 3986 reading (Boost.URL) ----------------------------------------------------------

// Percent-encodes what may not stand literally in a path, query or fragment.
std::string EncodeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const auto b = static_cast<unsigned char>(c);
    // An existing escape is kept, so "%41" is not encoded twice, while "100%" becomes "100%25".
    const bool strayPercent = c == '%' && !IsEscapeAt(s, i);
    if (b >= 0x80 || c == ' ' || IsUnsafe(c) || strayPercent)
      AppendEscaped(out, b);
    else
      out += c;
  }
  return out;
}

std::string_view View(boost::urls::string_view s) { return {s.data(), s.size()}; }

// Our record of a URL that Boost.URL has read: scheme and host lower-cased, an IPv6 literal
// as written (without its brackets), an empty port as none.
std::optional<Url> FromView(const boost::urls::url_view_base& v) {
  Url u;
  if (v.has_scheme()) u.Scheme = AsciiLower(View(v.scheme()));
  u.HasAuthority = v.has_authority();
  if (u.HasAuthority) {
    if (v.has_userinfo()) u.UserInfo = std::string(View(v.encoded_userinfo()));
    switch (v.host_type()) {
      case boost::urls::host_type::ipv6:
        u.Host = AsciiLower(View(v.encoded_host_address()));
        u.Kind = Url::HostKind::IPv6;
        break;
      case boost::urls::host_type::ipv4:
        u.Host = std::string(View(v.encoded_host()));
        u.Kind = Url::HostKind::IPv4;
        break;
      case boost::urls::host_type::name:
      case boost::urls::host_type::none:
        u.Host = AsciiLower(View(v.encoded_host()));
        break;
      default:
        return std::nullopt;  // IPvFuture literals
    }
    if (v.has_port() && !ReadPort(View(v.port()), u.Port)) return std::nullopt;
  }
  u.Path = std::string(View(v.encoded_path()));
  if (v.has_query()) u.Query = std::string(View(v.encoded_query()));
  if (v.has_fragment()) u.Fragment = std::string(View(v.encoded_fragment()));
  return u;
}

// A reference as Boost.URL reads it strictly, after what follows the authority has been
// percent-encoded (the scheme and authority must stand as written). The encoded text is
// kept for resolving.
struct Reference {
  std::string Encoded;
  bool HasScheme = false;
  Url Parts;  // Scheme empty when the reference has none
};

std::optional<Reference> ReadReference(std::string_view text) {
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::nullopt;
  }
  const auto raw = SplitReference(text);
  if (!raw) return std::nullopt;
  // What follows the authority (or the scheme, or nothing) is encoded.
  std::size_t restAt = 0;
  if (raw->Authority)
    restAt = static_cast<std::size_t>(raw->Authority->data() - text.data()) + raw->Authority->size();
  else if (raw->Scheme)
    restAt = raw->Scheme->size() + 1;
  Reference ref;
  ref.Encoded = std::string(text.substr(0, restAt)) + EncodeComponent(text.substr(restAt));
  // Boost.URL 1.81 reads "h:8x" as port 8: the port is checked as written.
  if (raw->Authority) {
    const auto authority = SplitAuthority(*raw->Authority);
    std::optional<std::uint16_t> port;
    if (!authority || !ReadPort(authority->Port, port)) return std::nullopt;
  }
  const auto parsed = boost::urls::parse_uri_reference(ref.Encoded);
  if (!parsed) return std::nullopt;
  auto parts = FromView(*parsed);
  if (!parts) return std::nullopt;
  ref.HasScheme = parsed->has_scheme();
  ref.Parts = std::move(*parts);
  return ref;
}

// Web schemes need a host.
bool Usable(const Url& url) { return !(url.IsHttp() && url.Host.empty()); }

// `reference` resolved against `base` (RFC 3986 section 5.2, dot segments removed); an
// absolute reference resolved against itself is itself without its dot segments.
std::optional<Url> Resolved(const boost::urls::url_view_base& base, const boost::urls::url_view_base& reference) {
  boost::urls::url target;
  if (!boost::urls::resolve(base, reference, target)) return std::nullopt;
  auto url = FromView(target);
  if (!url) return std::nullopt;
  // Boost.URL 1.81 keeps the ".." segments that would climb above the root
  // ("http://a/../g"); RFC 3986 section 5.2.4 drops them.
  while (url->Path.starts_with("/../")) url->Path.erase(0, 3);
  if (url->Path == "/..") url->Path = "/";
  DropDefaultPort(*url);
  if (!Usable(*url)) return std::nullopt;
  return url;
}

// ---- http(s) request URLs ------------------------------------------------------------------

bool HttpHostChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_'; }

// Encodes every byte that may not reach a request line as it is.
std::string EncodeTarget(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (unsigned char c : t) {
    // A "%" passes as it is, even a stray one, unlike in EncodeComponent, so escapes already in
    // the target are not encoded again.
    if (c <= 0x20 || c >= 0x7F || IsUnsafe(static_cast<char>(c)))
      AppendEscaped(out, c);
    else
      out += static_cast<char>(c);
  }
  return out;
}

// Path and query of a request target (path made absolute, both encoded).
void SetTarget(Url& url, std::string_view path, std::optional<std::string_view> query) {
  url.Path = EncodeTarget(path);
  // A request line needs a leading slash: an empty path becomes "/" and "a" becomes "/a".
  if (url.Path.empty() || url.Path[0] != '/') url.Path.insert(url.Path.begin(), '/');
  url.Query.reset();
  if (query) url.Query = EncodeTarget(*query);
  url.Fragment.reset();
}

}  // namespace

// ---- the type ------------------------------------------------------------------------------

std::optional<std::uint16_t> Url::DefaultPort(std::string_view scheme) {
  // The comparison is exact and relies on the readers having lower-cased the scheme.
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::optional<std::uint16_t> Url::EffectivePort() const {
  if (Port) return Port;
  return DefaultPort(Scheme);
}

std::string Url::HostText() const { return Kind == HostKind::IPv6 ? "[" + Host + "]" : Host; }

std::string Url::Authority() const {
  std::string out = HostText();
  // For a scheme without a default the right side is empty and differs from any port, so the port
  // is written.
  if (Port && Port != DefaultPort(Scheme)) {
    // The largest port, 65535, has 5 digits, so the conversion cannot run out of room.
    char digits[8];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *Port);
    (void)ec;
    out += ':';
    out.append(digits, end);
  }
  return out;
}

std::string Url::Origin() const { return Scheme + "://" + Authority(); }

std::string Url::QueryText() const { return Query ? "?" + *Query : std::string(); }

std::string Url::RequestTarget() const { return (Path.empty() ? std::string("/") : Path) + QueryText(); }

std::string Url::ToString() const {
  // Leaves out the fragment, a default port and an empty user info, and writes "/" for an empty
  // path. Text writes these parts as they are held.
  std::string out = Scheme + "://";
  if (UserInfo && !UserInfo->empty()) out += *UserInfo + "@";
  out += Authority();
  out += RequestTarget();
  return out;
}

std::string Url::Text() const {
  // Parts that are present but empty keep their mark, so an empty Query still ends in "?". Without
  // an authority no "//" appears, as in "mailto:x".
  std::string s = Scheme + ":";
  if (HasAuthority) {
    s += "//";
    if (UserInfo) s += *UserInfo + "@";
    s += HostText();
    if (Port) s += ":" + std::to_string(*Port);
  }
  s += Path;
  if (Query) s += "?" + *Query;
  if (Fragment) s += "#" + *Fragment;
  return s;
}

std::ostream& operator<<(std::ostream& out, const Url& url) { return out << url.Text(); }

// ---- RFC 3986 ------------------------------------------------------------------------------

std::optional<Url> ParseAbsoluteUrl(std::string_view text) {
  const auto ref = ReadReference(text);
  if (!ref || !ref->HasScheme) return std::nullopt;
  const auto view = boost::urls::parse_uri(ref->Encoded);
  if (!view) return std::nullopt;
  return Resolved(*view, *view);
}

std::optional<Url> ResolveUrl(const Url& base, std::string_view reference) {
  const auto ref = ReadReference(reference);
  if (!ref) return std::nullopt;
  if (ref->HasScheme) return ParseAbsoluteUrl(reference);
  const std::string baseText = base.Text();
  const auto baseView = boost::urls::parse_uri(baseText);
  const auto refView = boost::urls::parse_uri_reference(ref->Encoded);
  if (!baseView || !refView) return std::nullopt;
  return Resolved(*baseView, *refView);
}

// ---- options and environment ---------------------------------------------------------------

std::optional<Url> ParseOptionUrl(std::string_view text) {
  // No white space or control characters anywhere (C1 included), and valid UTF-8 throughout.
  for (unsigned char c : text)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  if (!IsValidUtf8(text)) return std::nullopt;
  // C1 controls take two bytes in UTF-8 (U+0085 is C2 85), so the byte loop cannot see them and
  // the text must be decoded.
  for (char32_t cp : DecodeUtf8(text))
    if (cp >= 0x80 && cp <= 0x9F) return std::nullopt;

  const auto raw = SplitReference(text);
  // The "//" is required, so "http:host" fails for want of an authority.
  if (!raw || !raw->Scheme || !raw->Authority || !ValidScheme(*raw->Scheme)) return std::nullopt;
  const auto authority = SplitAuthority(*raw->Authority);
  if (!authority || authority->Host.empty()) return std::nullopt;

  Url url;
  url.Scheme = AsciiLower(*raw->Scheme);
  url.HasAuthority = true;
  if (authority->UserInfo) url.UserInfo = std::string(*authority->UserInfo);
  if (authority->Bracketed) {
    if (!IsIpv6Literal(authority->Host)) return std::nullopt;
  } else {
    // Bytes from 0x80 on are let through, so names in other scripts stay in the host as UTF-8;
    // escapes and other ASCII punctuation are refused.
    for (unsigned char c : authority->Host) {
      const char ch = static_cast<char>(c);
      if (!IsAlpha(ch) && !IsDigit(ch) && ch != '-' && ch != '.' && ch != '_' && ch != '~' && c < 0x80)
        return std::nullopt;
    }
    // A host of digits and dots only is an address literal, never a name.
    if (DigitsAndDots(authority->Host) && !IsIpv4Literal(authority->Host)) return std::nullopt;
  }
  SetHost(url, authority->Host, authority->Bracketed);
  if (!ReadPort(authority->Port, url.Port)) return std::nullopt;

  // Path and query are neither encoded nor rid of dot segments, and a fragment is dropped.
  url.Path = raw->Path.empty() ? std::string("/") : std::string(raw->Path);
  if (raw->Query) url.Query = std::string(*raw->Query);
  return url;
}

// ---- http(s) requests ----------------------------------------------------------------------

std::optional<Url> ParseHttpUrl(std::string_view text) {
  const auto raw = SplitReference(text);
  if (!raw || !raw->Scheme || !raw->Authority) return std::nullopt;
  const auto authority = SplitAuthority(*raw->Authority);
  if (!authority) return std::nullopt;
  Url url;
  url.Scheme = AsciiLower(*raw->Scheme);
  url.HasAuthority = true;
  if (authority->UserInfo) url.UserInfo = std::string(*authority->UserInfo);
  if (authority->Bracketed) {
    url.Host = std::string(authority->Host);
    url.Kind = Url::HostKind::IPv6;
  } else {
    SetHost(url, authority->Host, false);
  }
  if (!ReadPort(authority->Port, url.Port)) return std::nullopt;
  url.Path = std::string(raw->Path);
  if (raw->Query) url.Query = std::string(*raw->Query);
  return HttpRequestUrl(std::move(url));
}

std::optional<Url> HttpRequestUrl(Url url) {
  if (!url.IsHttp() || !url.HasAuthority || url.UserInfo) return std::nullopt;
  if (url.Kind == Url::HostKind::IPv6) {
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address_v6(url.Host, ec);
    if (ec) return std::nullopt;
    url.Host = address.to_string();
  } else {
    if (url.Host.empty()) return std::nullopt;
    for (char c : url.Host)
      if (!HttpHostChar(c)) return std::nullopt;
  }
  if (url.Port == 0) return std::nullopt;
  const std::string path = std::move(url.Path);
  const std::optional<std::string> query = std::move(url.Query);
  SetTarget(url, path, query ? std::optional<std::string_view>(*query) : std::nullopt);
  return url;
}

// Works on its own copy: scheme, host and port stay, while path and query are replaced and the
// fragment is cleared.
Url WithRequestTarget(Url url, std::string_view target) {
  const auto question = target.find('?');
  if (question == std::string_view::npos)
    SetTarget(url, target, std::nullopt);
  else
    SetTarget(url, target.substr(0, question), target.substr(question + 1));
  return url;
}

std::optional<Url> ResolveRedirect(const Url& base, std::string_view location) {
  // The absolute forms below can pass the text whole, because ParseHttpUrl leaves the fragment out
  // itself.
  const auto withoutFragment = location.substr(0, location.find('#'));
  if (location.find("://") != std::string_view::npos) return ParseHttpUrl(location);
  if (location.starts_with("//")) return ParseHttpUrl(base.Scheme + ":" + std::string(location));
  if (location.starts_with("/")) return WithRequestTarget(base, withoutFragment);
  // A relative path: replace the last segment of the current path.
  std::string path = base.Path.empty() ? std::string("/") : base.Path;
  // For the base "/a/b" the location "c?d=1" gives "/a/c?d=1". A path without a slash leaves an
  // empty prefix, as npos + 1 is 0, and SetTarget then adds the slash.
  path = path.substr(0, path.rfind('/') + 1);
  return WithRequestTarget(base, path + std::string(withoutFragment));
}

}  // namespace Halvorn::Client::Util
