#pragma once
// Monitor records: the optional watch before the checks.
#include <cstdint>
#include <optional>
#include <string>

#include "contract/field_types.h"
#include "contract/instant.h"

namespace Halvorn::Contracts {

// One address that the watch pings once per interval.
struct MonitorTarget {
  Text Label{""};
  Text Address{""};
  std::int32_t IpVersion = 0;

  bool operator==(const MonitorTarget&) const = default;
};

// What one target did within one bucket.
struct MonitorCell {
  std::int32_t Sent = 0;
  std::int32_t Received = 0;
  std::optional<double> RttAvgMs;
  std::optional<double> RttMaxMs;

  bool operator==(const MonitorCell&) const = default;
};

// One time slice of the watch, one cell per target.
struct MonitorBucket {
  Instant StartUtc;
  List<MonitorCell> Cells{std::in_place};

  bool operator==(const MonitorBucket&) const = default;
};

// One span in which targets stopped answering.
struct MonitorOutage {
  Instant StartUtc;
  Instant EndUtc;
  List<std::string> Targets{std::in_place};
  Text Scope{""};

  bool operator==(const MonitorOutage&) const = default;
};

// The outcome of one monitor watch.
struct MonitorResult {
  Instant StartedUtc;
  Instant EndedUtc;
  std::int32_t IntervalMs = 0;
  std::int32_t BucketSeconds = 0;
  List<MonitorTarget> Targets{std::in_place};
  List<MonitorBucket> Buckets{std::in_place};
  List<MonitorOutage> Outages{std::in_place};
  bool StoppedEarly = false;

  bool operator==(const MonitorResult&) const = default;
};

}  // namespace Halvorn::Contracts
