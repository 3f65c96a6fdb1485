// Layout: how a time value is written, told by writing one reference instant the same way.
//
// The reference instant is Monday, January 2, 15:04:05 of 2006 in a zone seven hours west of UTC.
// Each element of it in a layout stands for that element of the value; all other text must appear
// literally. Elements: year 2006 / 06; month 01 / 1 / Jan / January; day 02 / 2 / _2
// (blank-padded); day of year 002; weekday Mon / Monday (checked for form only); hour 15 (24-hour),
// 03 / 3 (12-hour); minute 04 / 4; second 05 / 5; half day PM / pm; fraction of a second "." or ","
// followed by zeros (exactly that many digits) or nines (up to that many); zone MST (abbreviation),
// -0700, -07:00, -07, -07:00:00 (offsets), Z0700, Z07:00, Z07 ("Z" for UTC, or an offset).
//
// Compiled once; parsing allocates nothing and keeps no state, so one Layout serves all threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/common/time.h"
#include "libtorva/processors/timestamp/zone.h"

namespace torva::processors::timestamp {

// Why a value did not fit a layout; Text renders it.
struct ParseFailure {
  enum class Kind : uint8_t { kElement, kMessage, kExtraText };
  Kind kind = Kind::kElement;
  size_t value_pos = 0;           // where in the value the failing element began
  size_t chunk = 0;               // the layout element expected (kElement)
  const char* message = nullptr;  // kMessage: "month out of range", ...
};

class Layout {
 public:
  static Layout Compile(std::string_view layout);

  const std::string& text() const { return text_; }

  // Parses `value`; a value without a zone of its own is read in `zone`, and a value without a
  // year (year 0) gets the current year in its zone. The result is in UTC. On failure returns
  // false and, when `failure` is given, fills it.
  bool Parse(std::string_view value, const Zone& zone, common::Time* out,
             ParseFailure* failure = nullptr) const;

  // "failed using layout [<layout>] cannot parse [<rest of value>] as [<element>]", or the
  // parser's own message for out-of-range values and extra text.
  std::string FailureText(std::string_view value, const ParseFailure& failure) const;

  enum class Token : uint8_t {
    kLiteral,
    kYear4,
    kYear2,
    kMonth2,
    kMonth,
    kMonthAbbr,
    kMonthFull,
    kDay2,
    kDay,
    kDayUnder,
    kYearDay,
    kWeekdayAbbr,
    kWeekdayFull,
    kHour24,
    kHour12Zero,
    kHour12,
    kMinute2,
    kMinute,
    kSecond2,
    kSecond,
    kPMUpper,
    kPMLower,
    kFracZeros,
    kFracNines,
    kZoneAbbr,
    kOffsetHHMM,
    kOffsetHH_MM,
    kOffsetHH,
    kOffsetHH_MM_SS,
    kISOHHMM,
    kISOHH_MM,
    kISOHH,
  };
  struct Chunk {
    Token token = Token::kLiteral;
    uint8_t digits = 0;            // fractions
    uint32_t begin = 0, size = 0;  // the element's text in the layout
  };
  const std::vector<Chunk>& chunks() const { return chunks_; }

 private:
  std::string_view ChunkText(const Chunk& c) const {
    return std::string_view(text_).substr(c.begin, c.size);
  }

  std::string text_;
  std::vector<Chunk> chunks_;
};

}  // namespace torva::processors::timestamp
