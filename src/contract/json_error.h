#pragma once
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

namespace Halvorn::Contracts {

// The one error of the JSON layer. A reading error names the byte position in the input
// where the problem was found; a writing error (a non-finite double, nesting too deep) has none.
class JsonError : public std::runtime_error {
 public:
  JsonError(const std::string& what, std::size_t position)
      : std::runtime_error(what + " at byte " + std::to_string(position)), position_(position) {}
  explicit JsonError(const std::string& what) : std::runtime_error(what) {}

  std::optional<std::size_t> Position() const { return position_; }

 private:
  std::optional<std::size_t> position_;
};

// Nesting allowed when reading and writing, counting each object and array.
inline constexpr int MaxJsonDepth = 64;

}  // namespace Halvorn::Contracts
