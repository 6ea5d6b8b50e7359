#pragma once
// Numbers in tool output, read the same way whatever the user's locale:
// ASCII digits only, "." as the decimal point, finite values only.

#include <cstdint>
#include <optional>
#include <string_view>

namespace Halvorn::Client::Parsing {

// A decimal floating-point number: surrounding blanks allowed, an optional
// leading sign, a decimal point and an exponent. NaN, infinities and values out
// of the double range ("1e999") are not numbers.
std::optional<double> ReadInvariantDouble(std::string_view text);

// A whole number of 32 bits: surrounding blanks allowed, an optional leading
// sign, ASCII digits. Out of range is no number.
std::optional<std::int32_t> ReadInvariantInt32(std::string_view text);

// A non-negative whole number of 64 bits made of ASCII digits only: no sign,
// no blanks, no group separators.
std::optional<std::int64_t> ReadDigitsInt64(std::string_view text);

}  // namespace Halvorn::Client::Parsing
