#pragma once
// The JSON form of the report contract.
//
//   WriteCompact(record)    no whitespace; the form sent to the check server
//   WriteIndented(record)   two spaces per level, LF line ends; the saved report and --json
//   Read<T>(text)           strict reading; empty optional for the literal null, JsonError
//                           (naming the byte position) for anything that is not a T
//
// Instantiated in the contract library for every record type of contract/report.h; a type of
// another subsystem with its own JsonTable instantiates them by including contract/json_codec.h.
// Writing throws JsonError for a NaN or infinite double: producers of doubles keep them finite.
#include <optional>
#include <string>
#include <string_view>

#include "contract/json_document.h"  // IWYU pragma: export
#include "contract/json_error.h"     // IWYU pragma: export

namespace Halvorn::Contracts {

template <class T>
std::string WriteCompact(const T& value);

template <class T>
std::string WriteIndented(const T& value);

template <class T>
std::optional<T> Read(std::string_view text);

}  // namespace Halvorn::Contracts
