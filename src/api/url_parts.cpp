/*
 * Turns absolute http and https URL text into UrlParts and builds the Host header, root and
 * redirect targets from it. ParseUrl cuts the text into scheme, authority and tail, checks each,
 * and gives an empty optional at the first part it cannot accept. CleanTarget is the last step for
 * every target set here, whether it comes from ParseUrl or WithTarget. ResolveLocation sends a
 * redirect down one of those two paths, depending on whether it names a host.
 */
#include "api/url_parts.h"

#include <charconv>

#include <boost/asio/ip/address.hpp>

namespace Halvorn::Client::Api {
namespace {

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool HostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// Characters allowed in a request target as we send it; anything else is percent-encoded so
// that no space, control character or non-ASCII byte reaches the request line.
std::string CleanTarget(std::string_view t) {
    static constexpr char Hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : t) {
        // '%' passes through, so escapes already in the text are not encoded twice. A space (0x20)
        // becomes "%20" from its high and low four bits.
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
            c == '{' || c == '|' || c == '}') {
            out += '%';
            out += Hex[c >> 4];
            out += Hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    // An empty target becomes "/" and "?a=1" becomes "/?a=1", which keeps Target starting with a
    // slash.
    if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
    return out;
}

}  // namespace

std::string UrlParts::Authority() const {
    std::string out;
    // Eight spare characters cover two brackets, a colon and five port digits.
    out.reserve(Host.size() + 8);
    if (HostIsIpv6) out += '[';
    out += Host;
    if (HostIsIpv6) out += ']';
    const std::uint16_t def = IsHttps() ? 443 : 80;
    if (Port != def) {
        char digits[8];
        auto [end, ec] = std::to_chars(digits, digits + sizeof digits, Port);
        (void)ec;
        out += ':';
        out.append(digits, end);
    }
    return out;
}

std::string UrlParts::Root() const { return Scheme + "://" + Authority(); }

std::optional<UrlParts> ParseUrl(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return std::nullopt;
    UrlParts u;
    u.Scheme = Lower(url.substr(0, colon));
    if (u.Scheme != "http" && u.Scheme != "https") return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const auto end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    // Only the authority is searched, so an '@' in the path or query is still accepted.
    if (authority.find('@') != std::string_view::npos) return std::nullopt;
    std::string_view portText;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string literal(authority.substr(1, close - 1));
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address_v6(literal, ec);
        if (ec) return std::nullopt;
        // Stores the address library's own spelling, so different ways of writing one IPv6 address
        // give the same Host.
        u.Host = addr.to_string();
        u.HostIsIpv6 = true;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':') return std::nullopt;
            portText = after.substr(1);
        }
    } else {
        // Without a colon, c is npos and the substr takes the whole authority. An IPv6 address
        // without brackets leaves colons in the host part, which HostChar refuses.
        const auto c = authority.rfind(':');
        std::string_view host = authority.substr(0, c);
        if (c != std::string_view::npos) portText = authority.substr(c + 1);
        if (host.empty()) return std::nullopt;
        for (char ch : host)
            if (!HostChar(ch)) return std::nullopt;
        u.Host = Lower(host);
    }
    if (u.Host.empty()) return std::nullopt;
    u.Port = u.IsHttps() ? 443 : 80;
    // A colon with nothing after it counts as no port: the default stays and ExplicitPort remains
    // false.
    if (!portText.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // The end check refuses "80x". 70000 fits in unsigned and is refused here, before the cast
        // could wrap it to 4464.
        if (ec != std::errc() || p != portText.data() + portText.size() || value == 0 || value > 65535)
            return std::nullopt;
        u.Port = static_cast<std::uint16_t>(value);
        u.ExplicitPort = true;
    }
    // The fragment must go before CleanTarget, which leaves '#' as it is.
    const auto hash = tail.find('#');
    if (hash != std::string_view::npos) tail = tail.substr(0, hash);
    u.Target = CleanTarget(tail);
    return u;
}

UrlParts WithTarget(UrlParts url, std::string target) {
    url.Target = CleanTarget(target);
    return url;
}

std::optional<UrlParts> ResolveLocation(const UrlParts& base, std::string_view location) {
    if (location.find("://") != std::string_view::npos) return ParseUrl(location);
    // Tested before the single slash, which would also match and turn the new host into a path.
    if (location.starts_with("//")) return ParseUrl(base.Scheme + ":" + std::string(location));
    if (location.starts_with("/")) return WithTarget(base, std::string(location.substr(0, location.find('#'))));
    // A relative path: replace the last segment of the current path.
    std::string path = base.Target.substr(0, base.Target.find('?'));
    // The query is already gone, so a slash inside it cannot be taken for the last one:
    // "/a/b?x=/c" with "d" gives "/a/d".
    path = path.substr(0, path.rfind('/') + 1);
    return WithTarget(base, path + std::string(location.substr(0, location.find('#'))));
}

// Drops path and query; text that ParseUrl refuses comes back unchanged.
std::string ViaOf(const std::string& url) {
    auto u = ParseUrl(url);
    return u ? u->Root() : url;
}

}  // namespace Halvorn::Client::Api
