#pragma once
// UTF-8 decoding and encoding: one step of a strict decoder, shared by the report's JSON,
// the text helpers, the DNS codec and the console sanitiser.
#include <cstddef>
#include <cstdint>

namespace Halvorn::Client::Util::Utf8 {

struct Step {
  char32_t CodePoint;  // valid only when Valid
  std::size_t Length;  // bytes consumed; for an invalid sequence its maximal valid prefix (>= 1)
  bool Valid;
};

// Decodes the sequence at p (n > 0 bytes available). Rejects overlong forms, surrogates and
// values above U+10FFFF; an invalid sequence is reported with the length of its maximal
// subpart, so that each bad sequence is replaced once.
inline Step Decode(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](std::size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  if (b0 < 0xC2) return {0, 1, false};
  if (b0 < 0xE0) {
    if (!cont(1)) return {0, 1, false};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (p[1] & 0x3F)), 2, true};
  }
  if (b0 < 0xF0) {
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    if (n < 2 || p[1] < lo || p[1] > hi) return {0, 1, false};
    if (!cont(2)) return {0, 2, false};
    return {static_cast<char32_t>(((b0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3, true};
  }
  if (b0 < 0xF5) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (n < 2 || p[1] < lo || p[1] > hi) return {0, 1, false};
    if (!cont(2)) return {0, 2, false};
    if (!cont(3)) return {0, 3, false};
    return {static_cast<char32_t>(((b0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F)),
            4, true};
  }
  return {0, 1, false};
}

// Appends the UTF-8 form of `cp`, which must be a scalar value (no surrogate, at most U+10FFFF).
template <class String>
inline void Append(String& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace Halvorn::Client::Util::Utf8
