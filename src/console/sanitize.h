#pragma once
// Text from outside the program (server answers, tool output, router names, error messages)
// must not reach the terminal with control characters in it.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace Halvorn::Client::ConsoleUi {

// Valid UTF-8 with every C0 control (except line feeds when keepLineFeeds is set), DEL, C1
// control, bidirectional control (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) and
// the line and paragraph separators (U+2028, U+2029) replaced: a tab becomes a space, the
// others U+FFFD; invalid UTF-8 becomes U+FFFD.
std::string Sanitize(std::string_view text, bool keepLineFeeds = true);

// Outside texts (a reference, a link, a finding) longer than this many code points are left
// out with a note rather than cut, so that a link or reference that is shown is never a wrong
// one, and a hostile answer cannot flood the terminal.
inline constexpr std::size_t LongTextLimit = 2000;

// Sanitize, or nothing when the text has more than LongTextLimit code points.
std::optional<std::string> SanitizeBounded(std::string_view text, bool keepLineFeeds = false);
// What is shown in place of a text that is left out: "(too long to show: N characters)".
std::string LeftOutNote(std::string_view text);
// SanitizeBounded, or else the note.
std::string SanitizeOrNote(std::string_view text, bool keepLineFeeds = false);

// Number of code points of valid UTF-8 text (the unit of every width and padding on the console).
std::size_t CodePoints(std::string_view text);

}  // namespace Halvorn::Client::ConsoleUi
