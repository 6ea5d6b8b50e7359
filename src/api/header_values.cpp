/*
 * Checks header text in one forward scan without backtracking. The parse helpers take the position
 * by reference, move it past what they accept and return false on a mismatch, leaving it where
 * they stopped, so a caller must give up at once. ProductTokens runs them over the whole text.
 */
#include "api/header_values.h"

#include <cstddef>

namespace Halvorn::Client::Api {

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~': return true;
    default: return false;
  }
}

namespace {

bool ParseToken(std::string_view s, std::size_t& i) {
  const std::size_t start = i;
  while (i < s.size() && IsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i > start;
}

bool ParseProduct(std::string_view s, std::size_t& i) {
  if (!ParseToken(s, i)) return false;
  if (i < s.size() && s[i] == '/') {
    ++i;
    // A slash needs a token after it: "a/1" passes, "a/" does not.
    return ParseToken(s, i);
  }
  return true;
}

bool ParseComment(std::string_view s, std::size_t& i) {
  if (i >= s.size() || s[i] != '(') return false;
  ++i;
  int depth = 1;
  while (i < s.size() && depth > 0) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '(') {
      // The outer parenthesis counts as 1, so 16 levels pass and the 17th fails.
      if (++depth > 16) return false;
    } else if (c == ')') {
      --depth;
    } else if (c == '\\') {
      // Steps onto the quoted character so that it cannot change the depth: "(\))" ends at its
      // last parenthesis.
      if (++i >= s.size()) return false;
      const auto q = static_cast<unsigned char>(s[i]);
      if (q < 0x20 && q != '\t') return false;
      if (q == 0x7f) return false;
    } else if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return false;
    }
    ++i;
  }
  return depth == 0;
}

}  // namespace

bool IsSafeHeaderValue(std::string_view value) {
  // Read as unsigned, bytes from 0x80 up pass; as signed values they would fall below 0x20.
  for (unsigned char c : value)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  if (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' || value.back() == '\t'))
    return false;
  return true;
}

bool IsProductList(std::string_view s) { return ProductTokens(s).has_value(); }

std::optional<std::vector<std::string_view>> ProductTokens(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  if (!ParseProduct(s, i)) return std::nullopt;
  out.push_back(s.substr(0, i));
  while (i < s.size()) {
    const std::size_t ws = i;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    // "a (b)" gives two items; "a(b)" lacks the space and "a " has nothing after it, so both fail.
    if (i == ws || i == s.size()) return std::nullopt;
    const std::size_t start = i;
    if (s[i] == '(') {
      if (!ParseComment(s, i)) return std::nullopt;
    } else if (!ParseProduct(s, i)) {
      return std::nullopt;
    }
    // The items are views into the caller's text and are valid only as long as it is.
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace Halvorn::Client::Api
