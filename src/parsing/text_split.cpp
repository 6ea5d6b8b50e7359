/*
 * Cuts tool output into lines and tokens, and compares text with only ASCII letters folded. The
 * splitters return views, so the caller's text must outlive their results, while AsciiLower
 * returns its own copy. The comparisons all rest on Lower, so they agree on what counts as the
 * same letter.
 */
#include "parsing/text_split.h"

#include "parsing/number_text.h"

namespace Halvorn::Client::Parsing {

std::vector<std::string_view> SplitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    // "a\n\nb\n" gives "a", "" and "b": after the last line feed start equals the size and the
    // loop ends. Empty text gives no lines.
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
    std::vector<std::string_view> tokens;
    std::size_t i = 0;
    const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const auto start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        // Trailing blanks leave i equal to start, which would otherwise add an empty token.
        if (i > start) tokens.push_back(line.substr(start, i - start));
    }
    return tokens;
}

std::string_view Trim(std::string_view text) {
    return TrimAsciiSpace(text);
}

namespace {
// Does not depend on the locale. Bytes outside A to Z, including those of multi-byte UTF-8
// characters, stay unchanged.
char Lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // The length test also keeps b[i] within bounds in the loop.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

std::string AsciiLower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = Lower(c);
    return out;
}

bool ContainsIgnoreCase(std::string_view text, std::string_view part) {
    // An empty part is found at offset 0, so the answer is then true.
    return AsciiLower(text).find(AsciiLower(part)) != std::string::npos;
}

}  // namespace Halvorn::Client::Parsing
