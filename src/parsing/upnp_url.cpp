/*
 * Splits URL text into checked parts, resolves references against a base and puts the parts back
 * together as text. ParseAbsoluteUrl and ResolveUrl both start from ParseReference, which refuses
 * bad input, lowers the case of scheme and host, and percent-encodes path, query and fragment. Dot
 * segments are removed afterwards, because a relative path must first be merged with the base
 * path. The optional parts keep "absent" apart from "empty", and both resolution and recomposition
 * depend on that difference.
 */
#include "parsing/upnp_url.h"

#include <arpa/inet.h>

#include <charconv>

namespace Halvorn::Client::Parsing {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool IsControl(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// A "%" followed by two hexadecimal digits.
bool IsEscapeAt(std::string_view s, std::size_t i) {
    // The bounds test comes first, so a "%" among the last two characters is not an escape and
    // nothing past the end is read.
    return i + 2 < s.size() && s[i] == '%' && IsHex(s[i + 1]) && IsHex(s[i + 2]);
}

std::string Lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Percent-encodes what may not stand literally in a path, query or fragment.
std::string EncodeComponent(std::string_view s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const auto b = static_cast<unsigned char>(c);
        // Escapes already in the text stay as they are and only a stray "%" is encoded, so "a
        // b%20c%zz" becomes "a%20b%20c%25zz". Encoding the result again changes nothing.
        const bool strayPercent = c == '%' && !IsEscapeAt(s, i);
        if (b >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}' || strayPercent) {
            out += '%';
            out += kHex[b >> 4];
            out += kHex[b & 0x0F];
        } else {
            out += c;
        }
    }
    return out;
}

bool ValidScheme(std::string_view s) {
    if (s.empty() || !IsAlpha(s[0])) return false;
    for (char c : s)
        if (!IsAlpha(c) && !IsDigit(c) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

// Characters of a reg-name or userinfo: unreserved, sub-delims and percent escapes (plus ":" in userinfo).
bool ValidRegName(std::string_view s, bool allowColon) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (IsUnreserved(c) || IsSubDelim(c) || (allowColon && c == ':')) continue;
        if (c == '%' && IsEscapeAt(s, i)) {
            // Skips the two hex digits; the loop's own step then passes the "%".
            i += 2;
            continue;
        }
        return false;
    }
    return true;
}

// Compares exactly, so the scheme must already be in lower case, as ParseReference leaves it.
std::optional<std::uint16_t> DefaultPort(std::string_view scheme) {
    if (scheme == "http") return 80;
    if (scheme == "https") return 443;
    return std::nullopt;
}

// The parts of a reference before resolution. Unlike in Url, the scheme may be absent, which marks
// the reference as relative.
struct Reference {
    std::optional<std::string> Scheme;
    bool HasAuthority = false;
    std::optional<std::string> UserInfo;
    std::string Host;
    std::optional<std::uint16_t> Port;
    std::string Path;
    std::optional<std::string> Query;
    std::optional<std::string> Fragment;
};

bool ParseAuthority(std::string_view authority, Reference& out) {
    out.HasAuthority = true;
    // The last "@" ends the userinfo. An earlier one would then be part of the userinfo, where
    // ValidRegName refuses it, so "a@b@host" does not read.
    const auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const auto info = authority.substr(0, at);
        if (!ValidRegName(info, true)) return false;
        out.UserInfo = std::string(info);
        authority.remove_prefix(at + 1);
    }
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        // inet_pton needs a terminated string, hence the copy. The host is stored without
        // brackets, and HostText adds them again when it sees a colon.
        const std::string literal(authority.substr(1, close - 1));
        in6_addr v6{};
        if (inet_pton(AF_INET6, literal.c_str(), &v6) != 1) return false;
        out.Host = Lower(literal);
        const auto rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':') return false;
            portText = rest.substr(1);
        }
    } else {
        const auto colon = authority.find(':');
        // With no colon the count is npos and the whole text is the host. With two, as in
        // "a:b:80", the port text "b:80" fails the digit check.
        const auto host = authority.substr(0, colon);
        if (!ValidRegName(host, false)) return false;
        out.Host = Lower(host);
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    // An empty port, as in "host:", is accepted and leaves Port absent.
    if (!portText.empty()) {
        unsigned value = 0;
        for (char c : portText)
            if (!IsDigit(c)) return false;
        const auto [ptr, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // Catches both numbers too large for the type and those just out of range: "65535" reads,
        // "65536" does not.
        if (ec != std::errc() || ptr != portText.data() + portText.size() || value > 65535) return false;
        out.Port = static_cast<std::uint16_t>(value);
    }
    return true;
}

// Splits a URI reference into its parts (RFC 3986 appendix B) and checks each.
std::optional<Reference> ParseReference(std::string_view text) {
    for (char c : text)
        if (IsControl(c)) return std::nullopt;
    Reference ref;
    // A colon ends a scheme only when it comes before any "/", "?" or "#". So "urn:x" has the
    // scheme "urn", while "ctl/a:b" is a relative path.
    const auto firstDelim = text.find_first_of(":/?#");
    if (firstDelim != std::string_view::npos && text[firstDelim] == ':' && firstDelim > 0) {
        const auto scheme = text.substr(0, firstDelim);
        if (!ValidScheme(scheme)) return std::nullopt;
        ref.Scheme = Lower(scheme);
        text.remove_prefix(firstDelim + 1);
    } else if (firstDelim == 0 && text[0] == ':') {
        return std::nullopt;
    }
    if (text.starts_with("//")) {
        text.remove_prefix(2);
        const auto end = text.find_first_of("/?#");
        if (!ParseAuthority(text.substr(0, end), ref)) return std::nullopt;
        text = end == std::string_view::npos ? std::string_view() : text.substr(end);
    }
    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment: "/p#a?b" has the fragment "a?b" and no query.
    const auto hash = text.find('#');
    if (hash != std::string_view::npos) {
        ref.Fragment = EncodeComponent(text.substr(hash + 1));
        text = text.substr(0, hash);
    }
    const auto question = text.find('?');
    if (question != std::string_view::npos) {
        ref.Query = EncodeComponent(text.substr(question + 1));
        text = text.substr(0, question);
    }
    ref.Path = EncodeComponent(text);
    // Only possible when the reference has its own scheme. For "//host:80/x" the port stays, and
    // ResolveUrl drops it once the base's scheme is known.
    if (ref.Scheme && ref.Port && ref.Port == DefaultPort(*ref.Scheme)) ref.Port.reset();
    return ref;
}

// Replaces what follows the last slash of the base path: "/a/desc.xml" with "ctl" gives "/a/ctl".
// A base with a host but no path counts as "/".
std::string MergePaths(const Url& base, std::string_view relative) {
    if (base.HasAuthority && base.Path.empty()) return "/" + std::string(relative);
    const auto slash = base.Path.rfind('/');
    if (slash == std::string::npos) return std::string(relative);
    return base.Path.substr(0, slash + 1) + std::string(relative);
}

}  // namespace

// Moves the path segment by segment from rest to out, and a ".." takes the last segment off out
// again. For "/igd/x/../ctl", out grows to "/igd/x", shrinks to "/igd" and ends as "/igd/ctl".
// Each pass shortens rest, so the loop ends.
std::string RemoveDotSegments(std::string_view input) {
    std::string out;
    std::string_view rest = input;
    while (!rest.empty()) {
        if (rest.starts_with("../")) {
            rest.remove_prefix(3);
        } else if (rest.starts_with("./")) {
            rest.remove_prefix(2);
        } else if (rest.starts_with("/./")) {
            // Removes only "/." so that the second slash begins the next segment.
            rest.remove_prefix(2);
        } else if (rest == "/.") {
            rest = "/";
        } else if (rest.starts_with("/../") || rest == "/..") {
            rest = rest.size() == 3 ? std::string_view("/") : rest.substr(3);
            const auto slash = out.rfind('/');
            // With nothing left to take off, out stays empty, so "/../a" gives "/a" and cannot
            // climb above the root.
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (rest == "." || rest == "..") {
            rest = {};
        } else {
            // A segment carries its leading slash, so the search for the next one starts behind
            // it.
            const auto next = rest.find('/', rest[0] == '/' ? 1 : 0);
            const auto segment = rest.substr(0, next);
            out += segment;
            rest = next == std::string_view::npos ? std::string_view() : rest.substr(next);
        }
    }
    return out;
}

std::string Url::HostText() const {
    if (Host.find(':') != std::string::npos) return "[" + Host + "]";
    return Host;
}

std::string Url::Text() const {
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

// None when no port is written and the scheme is neither http nor https.
std::optional<std::uint16_t> Url::EffectivePort() const {
    if (Port) return Port;
    return DefaultPort(Scheme);
}

std::string Url::RequestTarget() const {
    std::string s = Path.empty() ? "/" : Path;
    if (Query) s += "?" + *Query;
    return s;
}

std::ostream& operator<<(std::ostream& out, const Url& url) { return out << url.Text(); }

std::optional<Url> ParseAbsoluteUrl(std::string_view text) {
    auto ref = ParseReference(text);
    if (!ref || !ref->Scheme) return std::nullopt;
    Url url;
    url.Scheme = *ref->Scheme;
    url.HasAuthority = ref->HasAuthority;
    url.UserInfo = std::move(ref->UserInfo);
    url.Host = std::move(ref->Host);
    url.Port = ref->Port;
    url.Path = RemoveDotSegments(ref->Path);
    url.Query = std::move(ref->Query);
    url.Fragment = std::move(ref->Fragment);
    // Web schemes need a host.
    if ((url.Scheme == "http" || url.Scheme == "https") && url.Host.empty()) return std::nullopt;
    return url;
}

std::optional<Url> ResolveUrl(const Url& base, std::string_view reference) {
    auto ref = ParseReference(reference);
    if (!ref) return std::nullopt;
    // The text is parsed again by itself, and nothing of the base is used.
    if (ref->Scheme) return ParseAbsoluteUrl(reference);

    Url target;
    target.Scheme = base.Scheme;
    if (ref->HasAuthority) {
        target.HasAuthority = true;
        target.UserInfo = ref->UserInfo;
        target.Host = ref->Host;
        // The reference had no scheme when it was parsed, so its default port could not be dropped
        // until now.
        target.Port = ref->Port == DefaultPort(target.Scheme) ? std::nullopt : ref->Port;
        target.Path = RemoveDotSegments(ref->Path);
        target.Query = ref->Query;
    } else {
        target.HasAuthority = base.HasAuthority;
        target.UserInfo = base.UserInfo;
        target.Host = base.Host;
        target.Port = base.Port;
        if (ref->Path.empty()) {
            target.Path = base.Path;
            target.Query = ref->Query ? ref->Query : base.Query;
        } else {
            if (ref->Path[0] == '/')
                target.Path = RemoveDotSegments(ref->Path);
            else
                target.Path = RemoveDotSegments(MergePaths(base, ref->Path));
            // Once the reference has a path, the base's query no longer applies, even if the
            // reference has none.
            target.Query = ref->Query;
        }
    }
    target.Fragment = ref->Fragment;
    if ((target.Scheme == "http" || target.Scheme == "https") && target.Host.empty()) return std::nullopt;
    return target;
}

}  // namespace Halvorn::Client::Parsing
