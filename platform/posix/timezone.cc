#include "platform/timezone.h"

#include <ctime>

namespace platform {

LocalZone LocalZoneAt(std::chrono::system_clock::time_point at) {
  // localtime_r need not read TZ again by itself; tzset makes a changed setting count.
  ::tzset();
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  struct tm tm {};
  LocalZone zone;
  if (::localtime_r(&t, &tm) == nullptr) {
    zone.abbreviation = "UTC";
    return zone;
  }
  zone.offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  zone.abbreviation = tm.tm_zone != nullptr ? tm.tm_zone : "";
  return zone;
}

}  // namespace platform
