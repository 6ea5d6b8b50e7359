#pragma once
// The answer to a report upload.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/field_types.h"
#include "contract/instant.h"
#include "contract/report_document.h"

namespace Halvorn::Contracts {

// The server's answer to an upload (root).
struct ShareResponse {
  Text Reference{""};
  Text Url{""};
  Text DeleteKey{""};
  Instant ExpiresUtc;
  std::optional<DiagnosticReport> Report{std::in_place};

  bool operator==(const ShareResponse&) const = default;
};

}  // namespace Halvorn::Contracts
