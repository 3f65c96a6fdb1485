// Zone: the time zone in which values without a zone of their own are read.
//
// A fixed offset east of UTC, or a named zone whose rules come from the system's zone database
// (/usr/share/zoneinfo, or the directory in TZDIR). Immutable and cheap to copy; safe to use from
// any number of threads.
#pragma once

#include <cctz/time_zone.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::processors::timestamp {

// A wall clock: the civil fields of a time without its zone.
struct WallClock {
  int64_t year = 0;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

class Zone {
 public:
  // UTC.
  Zone() = default;

  // A numeric offset ("+0200", "-07", "-07:00") gives a fixed zone; "" and "UTC" give UTC;
  // "Local" the machine's zone; anything else names a zone of the database. An unknown name fails
  // with "failed to load timezone: unknown location <name>".
  static platform::Result<Zone> Resolve(std::string_view text);
  static Zone Fixed(int32_t offset_seconds, std::string name);

  // The name the configuration gave ("UTC" for the default).
  const std::string& name() const { return name_; }
  bool is_fixed() const { return !named_; }

  // Seconds since the epoch of `wall` read in this zone. A day may overflow its month (the 29th of
  // February of a common year is the 1st of March). A wall clock that a change of offset skips or
  // repeats is read with the offset in force before the change.
  int64_t ToUnix(const WallClock& wall) const;
  // The offset east of UTC that this zone uses under the abbreviation `abbr` at `wall`, if it
  // uses it then.
  std::optional<int32_t> AbbreviationOffset(std::string_view abbr, const WallClock& wall) const;
  // The year of the current instant in this zone.
  int64_t CurrentYear() const;

 private:
  std::string name_ = "UTC";
  bool named_ = false;
  int32_t offset_ = 0;  // fixed zones
  cctz::time_zone tz_;  // named zones
};

// Parses "+hh", "+hhmm" or "+hh:mm" (either sign) into seconds east of UTC.
std::optional<int32_t> ParseNumericOffset(std::string_view text);

// Seconds since the epoch of a wall clock in UTC; the day may overflow its month.
int64_t UnixOfWallClock(const WallClock& wall);
// The year of `unix_seconds` shifted by `offset_seconds`.
int64_t YearOfUnix(int64_t unix_seconds, int32_t offset_seconds);

}  // namespace torva::processors::timestamp
