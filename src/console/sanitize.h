#pragma once
// Text from outside the program (server answers, tool output, router names, error messages)
// must not reach the terminal with control characters in it.
#include <cstddef>
#include <string>
#include <string_view>

namespace Halvorn::Client::ConsoleUi {

// Valid UTF-8 with every C0 control (except line feeds when keepLineFeeds is set), DEL and C1
// control replaced: a tab becomes a space, the others U+FFFD; invalid UTF-8 becomes U+FFFD.
std::string Sanitize(std::string_view text, bool keepLineFeeds = true);

// Number of code points of valid UTF-8 text (the unit of every width and padding on the console).
std::size_t CodePoints(std::string_view text);

}  // namespace Halvorn::Client::ConsoleUi
