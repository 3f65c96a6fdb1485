/*
 * Parses a date-time strictly from left to right: one position moves over fixed-width numbers and
 * separators, an optional fraction and a required zone. Both public functions share Parse, which
 * writes its target only on success and otherwise returns a reason. One reduces that to a bool
 * without building any text; the other puts the input and the reason into an error status.
 */
#include "libtorva/reader/readjson/rfc3339.h"

#include <string>

namespace torva::reader::readjson {
namespace {

// Reads exactly `n` digits at *pos.
bool Digits(std::string_view s, size_t* pos, size_t n, int* out) {
  if (*pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *pos += n;
  *out = v;
  return true;
}

// Leaves *pos alone on a mismatch, so Parse can try 'Z' and then look for a sign at the same
// place.
bool Expect(std::string_view s, size_t* pos, char c) {
  if (*pos >= s.size() || s[*pos] != c) return false;
  ++*pos;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `month` must be 1 to 12, as it indexes the table; Parse checks it before calling.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// The parse itself: nullptr and *out set on success, else the reason it failed.
const char* Parse(std::string_view text, common::Time* out) {
  size_t pos = 0;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, &pos, 4, &year) || !Expect(text, &pos, '-') || !Digits(text, &pos, 2, &month) ||
      !Expect(text, &pos, '-') || !Digits(text, &pos, 2, &day) || !Expect(text, &pos, 'T') ||
      !Digits(text, &pos, 2, &hour) || !Expect(text, &pos, ':') ||
      !Digits(text, &pos, 2, &minute) || !Expect(text, &pos, ':') ||
      !Digits(text, &pos, 2, &second)) {
    return "not in the layout YYYY-MM-DDTHH:MM:SS";
  }
  if (month < 1 || month > 12) return "month out of range";
  if (day < 1 || day > DaysIn(year, month)) return "day out of range";
  if (hour > 23) return "hour out of range";
  if (minute > 59) return "minute out of range";
  if (second > 59) return "second out of range";

  int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are read but dropped, which keeps the value below 10^9 and within
      // int32_t.
      if (digits < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return "missing fraction of seconds";
    // Scales a short fraction to nanoseconds: ".5" gives 5, then eight more zeros, 500000000.
    for (size_t i = digits; i < 9; ++i) nanos *= 10;
  }

  int32_t offset = 0;
  if (Expect(text, &pos, 'Z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!Digits(text, &pos, 2, &oh) || !Expect(text, &pos, ':') || !Digits(text, &pos, 2, &om) ||
        oh > 23 || om > 59) {
      return "bad zone offset";
    }
    // Seconds east of UTC: "-01:30" gives -(3600 + 1800) = -5400.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return "missing zone (Z or +hh:mm)";
  }
  if (pos != text.size()) return "extra text after the date-time";
  *out = common::Time::FromCivil(year, month, day, hour, minute, second, nanos, offset);
  return nullptr;
}

}  // namespace

bool TryParseRFC3339(std::string_view text, common::Time* out) {
  return Parse(text, out) == nullptr;
}

platform::Result<common::Time> ParseRFC3339(std::string_view text) {
  common::Time t;
  if (const char* reason = Parse(text, &t)) {
    return platform::Status::Invalid("parsing time \"" + std::string(text) + "\": " + reason);
  }
  return t;
}

}  // namespace torva::reader::readjson
