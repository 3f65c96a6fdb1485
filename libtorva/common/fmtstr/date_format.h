// DateFormat: a date pattern ("yyyy.MM.dd", "EEE, d MMM yy", "HH:mm:ss.SSS z") compiled once into
// a short instruction list that formats instants without parsing the pattern again.
//
// Pattern syntax: a run of one letter is one field whose width is the run's length; every other
// character is literal; text between single quotes is literal, and two single quotes give one
// quote (inside quoted text too). Fields:
//   y Y  year (signed)           1: unpadded, 2: last two digits, 3+: zero-padded, width >= 4
//   x    ISO week-numbering year as y
//   w    ISO week                1: unpadded, n: zero-padded to n
//   M    month                   1: unpadded, 2: padded, 3: "Jun", 4+: "June"
//   D    day of the year         1: unpadded, n: zero-padded to n
//   d    day of the month        1: unpadded, n: zero-padded to n
//   e    day of the week, Sunday 0 .. Saturday 6; 1: unpadded, n: zero-padded to n
//   E    day name                1-3: "Mon", 4+: "Monday"
//   a    "AM" for hours 0-11, else "PM"
//   H k  hour 0-23 / 1-24;  K h  hour of the half day 0-11 / 1-12;  m minute;  s second
//        1: unpadded, n: zero-padded to n
//   S    fraction of the second  1: tenths, 2: hundredths, 3: milliseconds, n > 3: milliseconds
//        followed by zeros up to n digits (digits are cut, never rounded)
//   z    zone offset "+hh:mm" / "-hh:mm"
// Zero-padded numbers have at least that many digits, after a "-" for negative values.
//
// Instants are formatted on the wall clock of their own zone (Time::OffsetSeconds). A compiled
// format is immutable and may be used by any number of threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/common/time.h"
#include "platform/status.h"

namespace torva::common::fmtstr {

class DateFormat {
 public:
  // An empty pattern formats nothing.
  DateFormat() = default;

  // Errors: "unsupport format '<letter>'" for a letter that names no field, and
  // "missing closing '" for a quote that is never closed.
  static platform::Result<DateFormat> Compile(std::string_view pattern);

  // Appends `t` formatted by the pattern; never fails and allocates only when `out` must grow.
  void Append(const Time& t, std::string* out) const;
  std::string Format(const Time& t) const;

  const std::string& pattern() const { return pattern_; }

 private:
  enum class Op : uint8_t {
    kLiteral,  // literals_[arg .. arg + count)
    kYear,
    kWeekYear,
    kWeek,
    kMonth,
    kDayOfYear,
    kDayOfMonth,
    kWeekdayNumber,
    kWeekdayName,
    kHalfDay,
    kHour,        // 0-23
    kHourOf24,    // 1-24
    kHalfHour0,   // 0-11
    kHalfHour12,  // 1-12
    kMinute,
    kSecond,
    kFraction,
    kZone,
  };
  struct Instr {
    Op op;
    uint32_t count;  // the field's width, or the literal's length
    uint32_t arg;    // offset of a literal in literals_
  };

  void AddLiteral(std::string_view text);

  std::string pattern_;
  std::string literals_;
  std::vector<Instr> program_;
  // Which calendar values the program reads, so Append computes only those.
  bool needs_date_ = false;
  bool needs_iso_week_ = false;
};

}  // namespace torva::common::fmtstr
