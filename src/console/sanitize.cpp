#include "console/sanitize.h"

#include <optional>

#include "util/utf8.h"
#include "util/text.h"

namespace Halvorn::Client::ConsoleUi {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one code point at text[i]; on success advances i. Overlong forms, surrogates and
// values above U+10FFFF are invalid; on failure i stays put (the caller replaces one byte).
std::optional<char32_t> Decode(std::string_view text, std::size_t& i) {
  const Util::Utf8::Step step =
      Util::Utf8::Decode(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
  if (!step.Valid) return std::nullopt;
  i += step.Length;
  return step.CodePoint;
}

// Characters that make a terminal show text in another order than it is stored, or break a
// line where the text has none: the bidirectional marks, embeddings, overrides and isolates,
// and the line and paragraph separators. The joiners U+200C and U+200D stay (emoji and many
// scripts need them).
bool Reorders(char32_t cp) {
  return cp == 0x061C || cp == 0x200E || cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) ||
         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029;
}

}  // namespace

std::string Sanitize(std::string_view text, bool keepLineFeeds) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t start = i;
    auto cp = Decode(text, i);
    if (!cp) {
      out += Replacement;
      ++i;
      continue;
    }
    if (*cp == '\n' && keepLineFeeds) {
      out += '\n';
    } else if (*cp == '\t') {
      out += ' ';
    } else if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp <= 0x9F) || Reorders(*cp)) {
      out += Replacement;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::optional<std::string> SanitizeBounded(std::string_view text, bool keepLineFeeds) {
  std::string clean = Sanitize(text, keepLineFeeds);
  if (CodePoints(clean) > LongTextLimit) return std::nullopt;
  return clean;
}

std::string LeftOutNote(std::string_view text) {
  return "(too long to show: " + std::to_string(CodePoints(text)) + " characters)";
}

std::string SanitizeOrNote(std::string_view text, bool keepLineFeeds) {
  if (auto shown = SanitizeBounded(text, keepLineFeeds)) return std::move(*shown);
  return LeftOutNote(text);
}

std::size_t CodePoints(std::string_view text) { return Util::CodePointCount(text); }

}  // namespace Halvorn::Client::ConsoleUi
