// Time: the shared timestamp of events and fields.
//
// An instant with nanosecond precision and a fixed zone offset. Its JSON form is the instant in UTC
// as a quoted "YYYY-MM-DDTHH:MM:SS.mmmZ" with exactly three fraction digits (cut, not rounded); its
// plain text form uses the same layout on the wall clock of its own zone. Comparisons look at the
// instant only, never at the zone.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/status.h"

namespace torva::common {

class Time {
 public:
  // The Unix epoch in UTC.
  constexpr Time() = default;

  // `nanos` is normalised into [0, 1e9); `offset_seconds` is the zone's offset east of UTC.
  static Time FromUnix(int64_t seconds, int64_t nanos = 0, int32_t offset_seconds = 0);
  static Time FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds = 0);
  // The wall clock of a civil date and time in the zone `offset_seconds` east of UTC.
  static Time FromCivil(int year, int month, int day, int hour, int minute, int second,
                        int32_t nanos = 0, int32_t offset_seconds = 0);
  // The current instant, in UTC.
  static Time Now();

  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }
  int32_t OffsetSeconds() const { return offset_; }
  // Nanoseconds since the epoch; saturates outside the years 1678..2262.
  int64_t UnixNanos() const;

  // The same instant in UTC / in another zone / in the process's local zone.
  Time UTC() const { return In(0); }
  Time In(int32_t offset_seconds) const;
  Time Local() const;

  // The bytes a 32-bit structural hash is fed for this instant: its Unix time in nanoseconds,
  // signed, little-endian.
  std::array<uint8_t, 8> HashBytes() const;

  // Appends the quoted JSON form.
  void AppendJSON(std::string* out) const;
  std::string ToJSON() const;
  // The plain text form: same layout, own zone's wall clock, no quotes.
  std::string String() const;

  // Reads the JSON form back: only a quoted text in exactly that layout is accepted; an unquoted
  // text fails with "Not quoted". The result is in UTC.
  static platform::Result<Time> ParseJSON(std::string_view text);
  // Reads the unquoted layout.
  static platform::Result<Time> Parse(std::string_view text);

  friend bool operator==(const Time& a, const Time& b) {
    return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.seconds_ <=> b.seconds_; c != 0) return c;
    return a.nanos_ <=> b.nanos_;
  }

 private:
  int64_t seconds_ = 0;  // since the epoch, UTC
  int32_t nanos_ = 0;    // [0, 1e9)
  int32_t offset_ = 0;   // zone offset east of UTC, seconds
};

}  // namespace torva::common
