// The process's local time zone (from TZ or the system's zone setting) at a given instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace platform {

struct LocalZone {
  std::string abbreviation;    // "CET", "IST", "UTC"
  int32_t offset_seconds = 0;  // east of UTC
};

// The zone in force at `at`; the zone setting is read again on every call, so a changed TZ takes
// effect at once.
LocalZone LocalZoneAt(std::chrono::system_clock::time_point at);

}  // namespace platform
