#pragma once
// The one text module: small helpers shared by the parsers, the presenter and the process
// runner. All of them are locale-independent; each name says which characters it treats as
// white space or line ends.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Util {

// Decodes bytes as UTF-8 and replaces every ill-formed part (each maximal invalid
// subpart, as Unicode recommends) with U+FFFD. Valid input is returned unchanged.
std::string ToValidUtf8(std::string_view bytes);
bool IsValidUtf8(std::string_view bytes);

// Number of code points of UTF-8 text (each ill-formed subpart counts as one, as it
// would after ToValidUtf8).
std::size_t CodePointCount(std::string_view utf8);
// The first `count` code points of valid UTF-8 text (all of it when shorter); the cut never
// splits a character.
std::string_view FirstCodePoints(std::string_view utf8, std::size_t count);

// Decodes valid UTF-8 into code points (ill-formed parts become U+FFFD).
std::u32string DecodeUtf8(std::string_view utf8);
// Encodes one code point (surrogates and values above U+10FFFF become U+FFFD).
void AppendUtf8(std::string& out, char32_t codePoint);

// ASCII-only case mapping: A-Z <-> a-z, every other byte unchanged.
char AsciiLower(char c);
char AsciiUpper(char c);
std::string AsciiLower(std::string_view text);
std::string AsciiUpper(std::string_view text);
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreAsciiCase(std::string_view text, std::string_view prefix);
bool ContainsIgnoreAsciiCase(std::string_view haystack, std::string_view needle);

// Whitespace as the platform's string trimming knows it: ASCII space, TAB, LF, VT, FF,
// CR, and the Unicode White_Space code points (U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsWhiteSpace(char32_t codePoint);
std::string_view TrimUnicode(std::string_view text);
std::string_view TrimStartUnicode(std::string_view text);
std::string_view TrimEndUnicode(std::string_view text);
// ASCII whitespace only (space, \t, \n, \v, \f, \r).
std::string_view TrimAscii(std::string_view text);

// Both split on LF; a final line without LF is kept; a final LF starts no further line; an
// empty input gives no lines. SplitLinesDropCr drops one CR before each LF (and at the very
// end); SplitLinesKeepCr leaves it on its line.
std::vector<std::string_view> SplitLinesDropCr(std::string_view text);
std::vector<std::string_view> SplitLinesKeepCr(std::string_view text);

// Tokens separated by blanks, tabs and carriage returns; empty tokens dropped.
std::vector<std::string_view> SplitBlanks(std::string_view line);

}  // namespace Halvorn::Client::Util
