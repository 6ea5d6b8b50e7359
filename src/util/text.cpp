#include "util/text.h"

#include <cstdint>

#include "util/utf8.h"

namespace Halvorn::Client::Util {

namespace {

constexpr char32_t Replacement = 0xFFFD;

// Decodes one code point at `i` with the shared strict decoder. Returns the number of
// bytes consumed (at least 1) and sets `ok`; an ill-formed sequence consumes its maximal
// subpart (Unicode 3.9, "U+FFFD substitution of maximal subparts") and yields U+FFFD.
std::size_t DecodeOne(std::string_view s, std::size_t i, char32_t& cp, bool& ok) {
  const Utf8::Step step =
      Utf8::Decode(reinterpret_cast<const unsigned char*>(s.data()) + i, s.size() - i);
  ok = step.Valid;
  cp = step.Valid ? step.CodePoint : Replacement;
  return step.Length;
}

}  // namespace

std::string ToValidUtf8(std::string_view bytes) {
  // Valid text is copied whole; only text with a malformed part is decoded a second time below.
  if (IsValidUtf8(bytes)) return std::string(bytes);
  std::string out;
  // U+FFFD takes 3 bytes and may replace a single one, so the result can outgrow the input. The 8
  // spare bytes cover four such replacements.
  out.reserve(bytes.size() + 8);
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool ok;
    std::size_t n = DecodeOne(bytes, i, cp, ok);
    if (ok)
      out.append(bytes.substr(i, n));
    else
      out.append("\xEF\xBF\xBD");
    i += n;
  }
  return out;
}

bool IsValidUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    // An ASCII byte is a complete code point, so it needs no decoder call.
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    bool ok;
    i += DecodeOne(bytes, i, cp, ok);
    if (!ok) return false;
  }
  return true;
}

std::string_view FirstCodePoints(std::string_view utf8, std::size_t count) {
  // Only lead bytes count, so the cut falls before a character, never inside one.
  std::size_t seen = 0;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    // Continuation bytes have the form 10xxxxxx. With count 1 and the bytes C3 A9 61, C3 is
    // counted, A9 is passed over, and the cut falls before 61.
    if ((static_cast<unsigned char>(utf8[i]) & 0xC0) == 0x80) continue;
    if (seen == count) return utf8.substr(0, i);
    ++seen;
  }
  return utf8;
}

// Equals the length of DecodeUtf8's result for the same text, as both advance by DecodeOne.
std::size_t CodePointCount(std::string_view utf8) {
  std::size_t count = 0, i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    bool ok;
    i += DecodeOne(utf8, i, cp, ok);
    ++count;
  }
  return count;
}

std::u32string DecodeUtf8(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    bool ok;
    i += DecodeOne(utf8, i, cp, ok);
    out.push_back(ok ? cp : Replacement);
  }
  return out;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = Replacement;
  Utf8::Append(out, cp);
}

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiUpper(c);
  return out;
}

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && EqualsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoreAsciiCase(std::string_view haystack, std::string_view needle) {
  // An empty needle is found in any text, even an empty one.
  if (needle.empty()) return true;
  if (needle.size() > haystack.size()) return false;
  // The last start tried is where the needle still fits: 5 bytes and a needle of 3 give starts 0
  // to 2.
  for (std::size_t i = 0; i + needle.size() <= haystack.size(); ++i)
    if (EqualsIgnoreAsciiCase(haystack.substr(i, needle.size()), needle)) return true;
  return false;
}

bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view TrimStartUnicode(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t cp;
    bool ok;
    std::size_t n = DecodeOne(text, i, cp, ok);
    // A malformed part ends the trimming and stays in the text.
    if (!ok || !IsWhiteSpace(cp)) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view TrimEndUnicode(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Step back to the start of the last code point (at most 4 bytes).
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    bool ok;
    std::size_t n = DecodeOne(text, start, cp, ok);
    // The length test catches stray continuation bytes. For 20 80 the step back lands on the
    // space, which decodes to 1 byte, not 2; without the test, 80 would be removed along with it.
    if (!ok || start + n != end || !IsWhiteSpace(cp)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view TrimUnicode(std::string_view text) { return TrimEndUnicode(TrimStartUnicode(text)); }

std::string_view TrimAscii(std::string_view text) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

std::vector<std::string_view> SplitLinesKeepCr(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // "a\n\nb" gives "a", "" and "b". After "a\n" the start equals the size, so no empty last line
  // is added.
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t end = (lf == std::string_view::npos) ? text.size() : lf;
    lines.push_back(text.substr(start, end - start));
    // Without this exit npos + 1 would wrap to 0 and the loop would start over.
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  return lines;
}

std::vector<std::string_view> SplitLinesDropCr(std::string_view text) {
  std::vector<std::string_view> lines = SplitLinesKeepCr(text);
  // Only one CR goes from each line, so "a\r\r\n" keeps its first.
  for (std::string_view& line : lines)
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lines;
}

std::vector<std::string_view> SplitBlanks(std::string_view line) {
  std::vector<std::string_view> tokens;
  std::size_t i = 0;
  const auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (i < line.size()) {
    while (i < line.size() && isBlank(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !isBlank(line[i])) ++i;
    // Both indexes are equal only when trailing blanks ran to the end of the line.
    if (i > start) tokens.push_back(line.substr(start, i - start));
  }
  return tokens;
}

}  // namespace Halvorn::Client::Util
