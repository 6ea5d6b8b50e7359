#pragma once
// Line and token splitting shared by the tool-output readers.

#include <string>
#include <string_view>
#include <vector>

namespace Halvorn::Client::Parsing {

// The lines between line feeds (a carriage return stays on its line). A final
// line feed does not start another line.
std::vector<std::string_view> SplitLines(std::string_view text);

// Tokens separated by blanks, tabs and carriage returns; empty tokens dropped.
std::vector<std::string_view> SplitBlanks(std::string_view line);

// The text without white space at both ends (blanks, tabs, CR, LF, VT, FF).
std::string_view Trim(std::string_view text);

// ASCII case-insensitive comparisons.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
bool StartsWithIgnoreCase(std::string_view text, std::string_view prefix);
bool ContainsIgnoreCase(std::string_view text, std::string_view part);
std::string AsciiLower(std::string_view text);

}  // namespace Halvorn::Client::Parsing
