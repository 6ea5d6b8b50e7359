/*
 * Joins the steady clock, the UTC wall clock and the time zone lookup in one Clock. Now, CallAt
 * and Cancel all forward to Util::SteadyClock(), so a timer id goes back to the clock that issued
 * it. The zone's sources are read in one place and handed to TimeZoneNameFrom, which works on
 * plain strings and touches no file or environment itself.
 */
#include "platform/clock.h"

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/file_reader.h"
#include "platform/system.h"

namespace Halvorn::Client::Platform {

namespace {

class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return Util::SteadyClock()->Now(); }
  TimerId CallAt(TimePoint at, std::function<void()> fire) override {
    return Util::SteadyClock()->CallAt(at, std::move(fire));
  }
  void Cancel(TimerId id) override { Util::SteadyClock()->Cancel(id); }
  Contracts::Instant UtcNow() const override { return Contracts::Instant::UtcNow(); }
  std::string TimeZoneName() const override {
    std::error_code ec;
    // With the error code this does not throw when the path is missing or is no link; the target
    // is then passed on as empty, and the next source decides.
    const std::filesystem::path target = std::filesystem::read_symlink("/etc/localtime", ec);
    const std::string zoneFile = MakeSystemFileReader()->ReadLine("/etc/timezone").value_or("");
    return TimeZoneNameFrom(std::getenv("TZ"), ec ? std::string() : target.string(), zoneFile);
  }
};

// The part after "zoneinfo/", or nothing.
std::string_view AfterZoneinfo(std::string_view path) {
  const auto pos = path.find("zoneinfo/");
  // The npos test must come first: npos + 9 would wrap round to 8.
  return pos == std::string_view::npos ? std::string_view() : path.substr(pos + 9);
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

std::shared_ptr<Clock> MakeSystemClock() { return std::make_shared<SystemClock>(); }

// A null system, or one without a Time, gets the steady clock.
std::shared_ptr<Util::Clock> ClockOf(const System* system) {
  if (system && system->Time) return system->Time;
  return Util::SteadyClock();
}

std::string TimeZoneNameFrom(const char* tzVariable, const std::string& localtimeTarget,
                             const std::string& timezoneFile) {
  if (tzVariable && *tzVariable) {
    std::string_view v(tzVariable);
    if (v.front() == ':') v.remove_prefix(1);
    // ":/usr/share/zoneinfo/Europe/Berlin" has lost its colon by now and here drops everything
    // through "zoneinfo/", leaving "Europe/Berlin". A lone ":" ends up empty and falls through to
    // the link target.
    if (auto pos = v.find("zoneinfo/"); pos != std::string_view::npos) v.remove_prefix(pos + 9);
    if (!v.empty()) return std::string(v);
  }
  if (auto zone = AfterZoneinfo(localtimeTarget); !zone.empty()) return std::string(zone);
  std::string_view v = timezoneFile;
  while (!v.empty() && IsSpace(v.front())) v.remove_prefix(1);
  while (!v.empty() && IsSpace(v.back())) v.remove_suffix(1);
  if (!v.empty()) return std::string(v);
  return "UTC";
}

}  // namespace Halvorn::Client::Platform
