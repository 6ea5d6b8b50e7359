#pragma once
// One finished step of a run: what the step runner records and the presenter prints.
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace Halvorn::Client {

enum class StepStatus : int32_t { Ok = 0, Warn = 1, Fail = 2, Skipped = 3 };

// The member name ("Ok", "Warn", "Fail", "Skipped"); a value outside the set prints as its number.
inline std::string ToString(StepStatus status) {
  switch (status) {
    case StepStatus::Ok: return "Ok";
    case StepStatus::Warn: return "Warn";
    case StepStatus::Fail: return "Fail";
    case StepStatus::Skipped: return "Skipped";
  }
  return std::to_string(static_cast<int32_t>(status));
}

struct StepLine {
  std::string Name;
  StepStatus Status = StepStatus::Ok;
  std::string Detail;

  bool operator==(const StepLine&) const = default;

  // "StepLine { Name = DNS, Status = Ok, Detail = resolving normally }"
  std::string ToString() const {
    return "StepLine { Name = " + Name + ", Status = " + Client::ToString(Status) + ", Detail = " + Detail + " }";
  }
};

inline std::ostream& operator<<(std::ostream& os, StepStatus status) { return os << ToString(status); }
inline std::ostream& operator<<(std::ostream& os, const StepLine& line) { return os << line.ToString(); }

}  // namespace Halvorn::Client
