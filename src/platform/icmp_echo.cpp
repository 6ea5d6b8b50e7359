/*
 * Gives each EchoStatus a fixed lower-case name, which the stream operator prints as well.
 */
#include "platform/icmp_echo.h"

namespace Halvorn::Client::Platform {

std::string_view EchoStatusName(EchoStatus status) {
  switch (status) {
    case EchoStatus::Reply: return "reply";
    case EchoStatus::TimeExceeded: return "time-exceeded";
    case EchoStatus::TooBig: return "too-big";
    case EchoStatus::LocalTooBig: return "local-too-big";
    case EchoStatus::Unreachable: return "unreachable";
    case EchoStatus::Timeout: return "timeout";
    case EchoStatus::NotPermitted: return "not-permitted";
    case EchoStatus::Failed: return "failed";
  }
  // Reached only by a value outside the enumerators, as a cast can make; the switch has no default
  // label.
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, EchoStatus status) { return os << EchoStatusName(status); }

}  // namespace Halvorn::Client::Platform
