#pragma once
// The platform's clock, the one the program keeps its time on: the monotonic time of every
// deadline, delay and pace (as the Util::Clock the lower layers take), the UTC time of the
// report's and the watch's timestamps and of the default file name, and the local time zone's
// name. Tests hand in a virtual one; a stopwatch that only measures may read steady_clock.
#include <memory>
#include <string>

#include "contract/instant.h"
#include "util/clock.h"

namespace Halvorn::Client::Platform {

class Clock : public Util::Clock {
 public:
  // The wall-clock time as a UTC instant.
  virtual Contracts::Instant UtcNow() const = 0;
  // The local time zone's name ("Europe/Berlin"), "UTC" when none is configured.
  virtual std::string TimeZoneName() const = 0;
};

// The system's clocks: the steady clock for time limits, the system clock for instants.
std::shared_ptr<Clock> MakeSystemClock();

// The zone name from the TZ variable's value (as for `TZ=:Europe/Berlin` or a zoneinfo path),
// else from the target of the /etc/localtime link, else from the first line of /etc/timezone;
// each may be absent. "UTC" when none names a zone.
std::string TimeZoneNameFrom(const char* tzVariable, const std::string& localtimeTarget,
                             const std::string& timezoneFile);

}  // namespace Halvorn::Client::Platform
