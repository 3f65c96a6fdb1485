/*
 * Resolves zone settings and converts wall-clock times to Unix seconds. A Zone is either a fixed
 * offset, handled by the calendar arithmetic here, or a named one, which asks cctz for the offset
 * in force at a given time; `named_` selects the path. Resolve tries a numeric offset first, then
 * UTC, the machine's zone and the zone database.
 */
#include "libtorva/processors/timestamp/zone.h"

#include <chrono>
#include <cstring>

#include "libtorva/common/time.h"

namespace torva::processors::timestamp {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Days since 1970-01-01 of a proleptic Gregorian date; `d` may run past the month's end.
int64_t DaysFromCivil(int64_t y, int m, int64_t d) {
  // Years are counted from March, which puts the leap day last: January and February belong to the
  // year before.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Days before the month, counted from March 1: June gives (153 * 3 + 2) / 5 = 92, which is 31 +
  // 30 + 31. The day is simply added, so February 29 of a common year becomes March 1.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// A name of the zone database: letters, digits and "/_+-", no empty, "." or ".." component, so a
// setting can only ever name a file inside the database.
bool IsZoneName(std::string_view name) {
  // A leading or trailing slash would give an empty component.
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '/' ||
              c == '_' || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

cctz::civil_second Civil(const WallClock& w) {
  return cctz::civil_second(w.year, w.month, w.day, w.hour, w.minute, w.second);
}

}  // namespace

std::optional<int32_t> ParseNumericOffset(std::string_view t) {
  if (t.size() < 3 || (t[0] != '+' && t[0] != '-') || !IsDigit(t[1]) || !IsDigit(t[2])) {
    return std::nullopt;
  }
  int hours = (t[1] - '0') * 10 + (t[2] - '0');
  int minutes = 0;
  std::string_view rest = t.substr(3);
  if (!rest.empty() && rest[0] == ':') rest.remove_prefix(1);
  if (!rest.empty()) {
    // "+hhmm" or "+hh:mm"; a colon alone is no offset.
    if (rest.size() != 2 || !IsDigit(rest[0]) || !IsDigit(rest[1])) {
      return std::nullopt;
    }
    minutes = (rest[0] - '0') * 10 + (rest[1] - '0');
  } else if (t.size() != 3) {
    // Reached with nothing after the colon, as in `+02:`.
    return std::nullopt;
  }
  // The largest offset accepted is 24:59 either way. `-07:30` gives -(7 * 3600 + 30 * 60) =
  // -27000.
  if (hours > 24 || minutes > 59) return std::nullopt;
  int32_t offset = hours * 3600 + minutes * 60;
  return t[0] == '-' ? -offset : offset;
}

int64_t UnixOfWallClock(const WallClock& w) {
  return DaysFromCivil(w.year, w.month, w.day) * 86400 + w.hour * 3600 + w.minute * 60 + w.second;
}

int64_t YearOfUnix(int64_t unix_seconds, int32_t offset_seconds) {
  int64_t secs = unix_seconds + offset_seconds;
  // Rounds down, so second -1 falls on day -1, in 1969, and not on day 0.
  int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  // Months 10 and 11 counted from March are January and February, which belong to the next
  // calendar year.
  return yoe + era * 400 + (mp >= 10 ? 1 : 0);
}

Zone Zone::Fixed(int32_t offset_seconds, std::string name) {
  Zone z;
  z.name_ = std::move(name);
  z.offset_ = offset_seconds;
  return z;
}

platform::Result<Zone> Zone::Resolve(std::string_view text) {
  // The text is kept as the name, so `+0200` prints as it was configured.
  if (auto offset = ParseNumericOffset(text)) return Fixed(*offset, std::string(text));
  if (text.empty() || text == "UTC") return Zone();
  Zone z;
  z.name_ = std::string(text);
  z.named_ = true;
  if (text == "Local") {
    z.tz_ = cctz::local_time_zone();
    return z;
  }
  // The form is checked first, so cctz is not asked to load a name that breaks the rules above.
  if (!IsZoneName(text) || !cctz::load_time_zone(std::string(text), &z.tz_)) {
    return platform::Status::Invalid("failed to load timezone: unknown location " +
                                     std::string(text));
  }
  return z;
}

int64_t Zone::ToUnix(const WallClock& wall) const {
  if (!named_) return UnixOfWallClock(wall) - offset_;
  const cctz::time_zone::civil_lookup cl = tz_.lookup(Civil(wall));
  // `pre` applies the offset from before a change, which settles skipped and repeated times; at
  // other times it is the one match.
  return cl.pre.time_since_epoch().count();
}

std::optional<int32_t> Zone::AbbreviationOffset(std::string_view abbr,
                                                const WallClock& wall) const {
  if (!named_) return std::nullopt;
  const cctz::time_zone::civil_lookup cl = tz_.lookup(Civil(wall));
  // Both readings are tried, so in New York's repeated 01:30 on 2020-11-01 `EDT` finds -4 hours
  // and `EST` -5. An abbreviation not in force at that time finds nothing.
  for (const auto& tp : {cl.pre, cl.post}) {
    const cctz::time_zone::absolute_lookup al = tz_.lookup(tp);
    if (al.abbr != nullptr && abbr == al.abbr) return al.offset;
  }
  return std::nullopt;
}

// The year is the zone's own: at 23:30 UTC on December 31 a zone at +0200 is already in the next
// one.
int64_t Zone::CurrentYear() const {
  const common::Time now = common::Time::Now();
  if (!named_) return YearOfUnix(now.UnixSeconds(), offset_);
  const auto tp = cctz::time_point<cctz::seconds>(cctz::seconds(now.UnixSeconds()));
  return tz_.lookup(tp).cs.year();
}

}  // namespace torva::processors::timestamp
