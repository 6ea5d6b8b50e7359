#include "parsing/wifi_parsers.h"

#include "parsing/upnp_xml.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace Halvorn::Client::Parsing::WifiParsers {
namespace {

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsNumberBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view TrimNumberBlanks(std::string_view text) {
    while (!text.empty() && IsNumberBlank(text.front())) text.remove_prefix(1);
    while (!text.empty() && IsNumberBlank(text.back())) text.remove_suffix(1);
    return text;
}

bool AllDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string SecurityText(std::string_view mode) {
    std::string rest;
    constexpr std::string_view prefix = "spairport_security_mode_";
    for (std::size_t i = 0; i < mode.size();) {
        if (mode.substr(i, prefix.size()) == prefix) {
            i += prefix.size();
        } else {
            rest += mode[i++];
        }
    }
    if (rest == "none") return "Open";
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= rest.size()) {
        const auto end = rest.find('_', start);
        const auto part = rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!part.empty()) parts.push_back(part);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (parts.empty()) return std::string(mode);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        std::string part = parts[i];
        if (i == 0) {
            std::transform(part.begin(), part.end(), part.begin(), UpperAscii);
        } else {
            out += "-";
            part[0] = UpperAscii(part[0]);
        }
        out += part;
    }
    return out;
}

std::string NormalizeBand(std::string_view band) {
    std::string compact;
    for (std::size_t i = 0; i < band.size();) {
        // Drop every white-space code point, ASCII or not.
        if (const auto n = UnicodeSpaceLength(band.substr(i))) {
            i += n;
            continue;
        }
        compact += UpperAscii(band[i]);
        ++i;
    }
    if (compact.empty()) return std::string(band);
    if (compact[0] == '2') return "2.4 GHz";
    if (compact[0] == '5') return "5 GHz";
    if (compact[0] == '6') return "6 GHz";
    return std::string(band);
}

std::optional<std::string> BandFromChannel(std::optional<std::int32_t> channel) {
    if (!channel) return std::nullopt;
    if (*channel >= 1 && *channel <= 14) return "2.4 GHz";
    if (*channel >= 32 && *channel <= 177) return "5 GHz";
    return std::nullopt;
}

std::optional<std::int32_t> ParseInt(std::string_view text) {
    text = TrimNumberBlanks(TrimUnicode(text));
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!AllDigits(text)) return std::nullopt;
    std::int64_t magnitude = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    const std::int64_t value = negative ? -magnitude : magnitude;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

std::optional<double> ParseDouble(std::string_view input) {
    std::string text(TrimNumberBlanks(TrimUnicode(input)));
    std::replace(text.begin(), text.end(), ',', '.');
    // Accept only: [sign] digits [. digits] [e [sign] digits], with a digit in the mantissa.
    // This keeps out "NaN", "Infinity" and hexadecimal forms.
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    const std::size_t numberStart = i;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return std::nullopt;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
        const std::size_t expStart = i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
        if (i == expStart) return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    double value = 0;
    const auto [ptr, ec] =
        std::from_chars(text.data() + numberStart, text.data() + text.size(), value, std::chars_format::general);
    if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return negative ? -value : value;
}

std::int32_t SignalPercentFromRssi(std::int32_t rssiDbm) {
    const std::int64_t percent = 2 * static_cast<std::int64_t>(rssiDbm) + 200;
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(percent, 0, 100));
}

}  // namespace Halvorn::Client::Parsing::WifiParsers
