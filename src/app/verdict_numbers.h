#pragma once
// Number formats of the step verdicts: the value is taken to its first 15 significant
// digits and then rounded half away from zero ("0" and "0.#"), independent of locale.
#include <optional>
#include <string>

namespace Halvorn::Client::Verdicts {

// Rounded to `decimals` places, half away from zero, without trailing zeros (and without a
// trailing "."): FormatNumber(12.5, 0) == "13", FormatNumber(2.25, 1) == "2.3", FormatNumber(3.0, 1) == "3".
std::string FormatNumber(double value, int decimals);

// An absent value prints as nothing.
std::string FormatNumber(const std::optional<double>& value, int decimals);

}  // namespace Halvorn::Client::Verdicts
