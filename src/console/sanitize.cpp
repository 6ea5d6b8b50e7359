#include "console/sanitize.h"

#include <optional>

#include "contract/utf8.h"
#include "util/text.h"

namespace Halvorn::Client::ConsoleUi {
namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD";  // U+FFFD

// Decodes one code point at text[i]; on success advances i. Overlong forms, surrogates and
// values above U+10FFFF are invalid; on failure i stays put (the caller replaces one byte).
std::optional<char32_t> Decode(std::string_view text, std::size_t& i) {
  const Contracts::Utf8::Step step =
      Contracts::Utf8::Decode(reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
  if (!step.Valid) return std::nullopt;
  i += step.Length;
  return step.CodePoint;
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
    } else if (*cp < 0x20 || *cp == 0x7F || (*cp >= 0x80 && *cp <= 0x9F)) {
      out += Replacement;
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

std::size_t CodePoints(std::string_view text) { return Util::CodePointCount(text); }

}  // namespace Halvorn::Client::ConsoleUi
