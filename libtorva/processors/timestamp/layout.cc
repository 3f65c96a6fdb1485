/*
 * Turns a layout string into a list of chunks once, then walks that list over each value to build
 * a UTC time. Compile splits the text through ElementAt, with everything between elements kept as
 * literal chunks. Parse moves one position through the value chunk by chunk, collecting date and
 * clock parts and whatever the value says about its zone. It settles half day, day of year,
 * defaults and missing year only after the last chunk, because elements may come in any order. The
 * zone passed in is consulted for values without an offset. A failed Parse can leave a
 * ParseFailure, which FailureText turns into a message using the same layout's chunks.
 */
#include "libtorva/processors/timestamp/layout.h"

#include <fmt/format.h>

#include <array>
#include <optional>

namespace torva::processors::timestamp {
namespace {

using Token = Layout::Token;

// The order matters: Parse takes the index plus one as the month number.
constexpr std::array<std::string_view, 12> kMonthAbbr = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 12> kMonthFull = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
// Only whether a name matches and how long it is gets used; the index never reaches the date.
constexpr std::array<std::string_view, 7> kWeekdayAbbr = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kWeekdayFull = {
    "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// False past the end of `s`, so callers can probe ahead without checking the length first.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Year 0 counts as leap, since 0 is divisible by 400. Parse relies on this to accept February 29
// in a value without a year.
bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// `month` must be 1 to 12, as it indexes the table unchecked.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Folds ASCII letters only, independent of the locale.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Index of the first name that `value` starts with, letter case aside; the name's length in `*n`.
template <size_t N>
int LookupName(const std::array<std::string_view, N>& names, std::string_view value, size_t* n) {
  for (size_t i = 0; i < N; ++i) {
    std::string_view name = names[i];
    // A value shorter than the name cannot match, and skipping it keeps value[k] in bounds below.
    if (value.size() < name.size()) continue;
    bool match = true;
    for (size_t k = 0; k < name.size() && match; ++k) match = Lower(value[k]) == Lower(name[k]);
    if (match) {
      *n = name.size();
      return static_cast<int>(i);
    }
  }
  // No name matched; `*n` is left as it was.
  return -1;
}

// One or two digits (exactly two when `fixed`) at value[*i].
bool GetNumber(std::string_view v, size_t* i, bool fixed, int* out) {
  if (!IsDigit(v, *i)) return false;
  // A lone digit is accepted only when not `fixed`: "7:" gives 7 and moves one place. With two
  // digits both are taken, so "123" gives 12 and leaves "3" for the next chunk.
  if (!IsDigit(v, *i + 1)) {
    if (fixed) return false;
    *out = v[*i] - '0';
    *i += 1;
    return true;
  }
  *out = (v[*i] - '0') * 10 + (v[*i + 1] - '0');
  *i += 2;
  return true;
}

// Reads exactly `n` digits at `i`. The position is passed by value, so callers advance it
// themselves, and `*out` is written only on success. Callers ask for at most nine digits, which
// cannot overflow.
bool GetDigits(std::string_view v, size_t i, size_t n, int64_t* out) {
  int64_t x = 0;
  for (size_t k = 0; k < n; ++k) {
    if (!IsDigit(v, i + k)) return false;
    x = x * 10 + (v[i + k] - '0');
  }
  *out = x;
  return true;
}

// The length of a zone abbreviation at the start of `v`, or 0: "ChST", "MeST", "GMT" with an
// optional signed hour, a signed hour, three upper-case letters, or four or five ending in "T"
// (and "WITA").
size_t AbbreviationLength(std::string_view v) {
  // These two contain lower-case letters, so the count of capitals below would turn them down.
  if (v.starts_with("ChST") || v.starts_with("MeST")) return 4;
  // Length of a sign with one or two digits, or 0 when there is none or the hour is above 23: "+3"
  // gives 2, "-11" gives 3, "+24" gives 0.
  auto signed_hours = [](std::string_view s) -> size_t {
    if (s.size() < 2 || (s[0] != '+' && s[0] != '-') || !IsDigit(s, 1)) return 0;
    size_t n = IsDigit(s, 2) ? 3 : 2;
    int hours = n == 3 ? (s[1] - '0') * 10 + (s[2] - '0') : s[1] - '0';
    return hours <= 23 ? n : 0;
  };
  // A suffix that is not a valid signed hour adds nothing: "GMT+24" gives 3 and leaves "+24" for
  // the chunks that follow.
  if (v.starts_with("GMT")) return 3 + signed_hours(v.substr(3));
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) return signed_hours(v);
  // Counting stops at six, which is enough to tell five capitals from a longer run; a longer run
  // is refused by the default case.
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      // "CEST" passes by its final T, while "ABCD" gives 0.
      return v[3] == 'T' || v.starts_with("WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// The element that starts at layout[i], or nullopt for literal text; its length in `*n`.
std::optional<Layout::Chunk> ElementAt(std::string_view l, size_t i, size_t* n) {
  auto at = [&](std::string_view s) { return l.substr(i).starts_with(s); };
  auto chunk = [&](Token t, size_t len) {
    *n = len;
    return Layout::Chunk{t, 0, static_cast<uint32_t>(i), static_cast<uint32_t>(len)};
  };
  // Where one element begins another, the longer is tried first: with "Jan" before "January", the
  // rest "uary" would become literal text.
  switch (l[i]) {
    case 'J':
      if (at("January")) return chunk(Token::kMonthFull, 7);
      if (at("Jan")) return chunk(Token::kMonthAbbr, 3);
      break;
    case 'M':
      if (at("Monday")) return chunk(Token::kWeekdayFull, 6);
      if (at("Mon")) return chunk(Token::kWeekdayAbbr, 3);
      if (at("MST")) return chunk(Token::kZoneAbbr, 3);
      break;
    case '0':
      if (at("002")) return chunk(Token::kYearDay, 3);
      if (at("01")) return chunk(Token::kMonth2, 2);
      if (at("02")) return chunk(Token::kDay2, 2);
      if (at("03")) return chunk(Token::kHour12Zero, 2);
      if (at("04")) return chunk(Token::kMinute2, 2);
      if (at("05")) return chunk(Token::kSecond2, 2);
      if (at("06")) return chunk(Token::kYear2, 2);
      break;
    case '1':
      if (at("15")) return chunk(Token::kHour24, 2);
      // A 1 not followed by 5 is always the month, even inside a longer number of the layout. The
      // digits 2 to 5 are likewise elements wherever they stand alone.
      return chunk(Token::kMonth, 1);
    case '2':
      if (at("2006")) return chunk(Token::kYear4, 4);
      return chunk(Token::kDay, 1);
    case '_':
      // "_2006" is a literal "_" before the year.
      if (at("_2") && !at("_2006")) return chunk(Token::kDayUnder, 2);
      break;
    case '3':
      return chunk(Token::kHour12, 1);
    case '4':
      return chunk(Token::kMinute, 1);
    case '5':
      return chunk(Token::kSecond, 1);
    case 'P':
      if (at("PM")) return chunk(Token::kPMUpper, 2);
      break;
    case 'p':
      if (at("pm")) return chunk(Token::kPMLower, 2);
      break;
    case '-':
      if (at("-07:00:00")) return chunk(Token::kOffsetHH_MM_SS, 9);
      if (at("-07:00")) return chunk(Token::kOffsetHH_MM, 6);
      if (at("-0700")) return chunk(Token::kOffsetHHMM, 5);
      if (at("-07")) return chunk(Token::kOffsetHH, 3);
      break;
    case 'Z':
      if (at("Z07:00")) return chunk(Token::kISOHH_MM, 6);
      if (at("Z0700")) return chunk(Token::kISOHHMM, 5);
      if (at("Z07")) return chunk(Token::kISOHH, 3);
      break;
    case '.':
    case ',':
      // The separator belongs to the element, so ".000" is a chunk of size 4 with `digits` 3. A
      // separator before anything else stays literal.
      if (i + 1 < l.size() && (l[i + 1] == '0' || l[i + 1] == '9')) {
        const char digit = l[i + 1];
        size_t j = i + 1;
        while (j < l.size() && l[j] == digit) ++j;
        // Only a run that is not part of a longer number, of at most nine digits.
        if (!IsDigit(l, j) && j - i - 1 <= 9) {
          Layout::Chunk c = chunk(digit == '0' ? Token::kFracZeros : Token::kFracNines, j - i);
          c.digits = static_cast<uint8_t>(j - i - 1);
          return c;
        }
      }
      break;
    default:
      break;
  }
  // Literal text: `*n` is not set, and Compile moves on by one character.
  return std::nullopt;
}

// What the value said about its zone.
struct ValueZone {
  enum class Kind : uint8_t { kNone, kOffset, kAbbreviation } kind = Kind::kNone;
  // Seconds to subtract from the wall clock to reach UTC; negative for a "-" sign.
  int32_t offset = 0;
  // A view into the value being parsed, valid only as long as that text.
  std::string_view abbreviation;
};

// A numeric offset of the given shape at value[*i]: sign, hours, then minutes and seconds as asked.
bool GetOffset(std::string_view v, size_t* i, bool colon, int parts, int32_t* out,
               const char** range) {
  // Works on a copy, so `*i` moves only when the whole offset has been read.
  size_t p = *i;
  if (p >= v.size() || (v[p] != '+' && v[p] != '-')) return false;
  const bool negative = v[p] == '-';
  ++p;
  // Parts not asked for stay 0, so one formula serves all shapes.
  int64_t values[3] = {0, 0, 0};
  for (int k = 0; k < parts; ++k) {
    if (k > 0 && colon) {
      if (p >= v.size() || v[p] != ':') return false;
      ++p;
    }
    if (!GetDigits(v, p, 2, &values[k])) return false;
    p += 2;
  }
  // The shape was right but the number is not. `*range` is set besides returning false, so that
  // Parse reports the range message and not a mismatch.
  if (values[0] > 24 || values[1] > 59 || values[2] > 59) {
    *range = "time zone offset out of range";
    return false;
  }
  // The sign covers the whole sum: "-07:30" gives 7 * 3600 + 30 * 60 = 27000, then -27000.
  int32_t offset = static_cast<int32_t>(values[0] * 3600 + values[1] * 60 + values[2]);
  *out = negative ? -offset : offset;
  *i = p;
  return true;
}

}  // namespace

// Every string compiles; text that is no element has to match literally. For "2006-01" the chunks
// are the year, the literal "-" and the month.
Layout Layout::Compile(std::string_view layout) {
  Layout out;
  // Chunks hold offsets into this copy, not views, so they stay right when the Layout is copied or
  // moved.
  out.text_ = std::string(layout);
  size_t literal_start = 0;
  size_t i = 0;
  auto flush_literal = [&](size_t end) {
    if (end > literal_start) {
      out.chunks_.push_back(Chunk{Token::kLiteral, 0, static_cast<uint32_t>(literal_start),
                                  static_cast<uint32_t>(end - literal_start)});
    }
  };
  while (i < layout.size()) {
    size_t n = 0;
    std::optional<Chunk> c = ElementAt(layout, i, &n);
    if (!c) {
      // Leaves literal_start alone, so neighbouring literal characters end up in one chunk.
      ++i;
      continue;
    }
    flush_literal(i);
    out.chunks_.push_back(*c);
    i += n;
    literal_start = i;
  }
  flush_literal(layout.size());
  return out;
}

// `*out` is written only on success, at the very end. Range checks stop at the first chunk that
// fails, while checks that combine several elements wait until the whole value has been read.
bool Layout::Parse(std::string_view v, const Zone& zone, common::Time* out,
                   ParseFailure* failure) const {
  int64_t year = 0;
  // -1 means "not given" and is kept apart from a parsed 0, which must be refused as out of range
  // and not replaced by a default.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  bool pm = false, am = false;
  ValueZone vz;
  size_t i = 0;
  // Set when an element has the right form but an impossible number; `ok` stays true in that case
  // except for offsets.
  const char* range = nullptr;

  auto fail_element = [&](size_t chunk, size_t pos) {
    if (failure != nullptr) *failure = ParseFailure{ParseFailure::Kind::kElement, pos, chunk};
    return false;
  };
  auto fail_message = [&](const char* message) {
    if (failure != nullptr) {
      *failure = ParseFailure{ParseFailure::Kind::kMessage, 0, 0, message};
    }
    return false;
  };

  for (size_t c = 0; c < chunks_.size(); ++c) {
    const Chunk& ch = chunks_[c];
    // Remembered because a case may advance `i` before it fails, as the blank-padded day does; the
    // failure should point at where the element began.
    const size_t start = i;
    bool ok = true;
    switch (ch.token) {
      case Token::kLiteral: {
        std::string_view lit = ChunkText(ch);
        // `i` only moves past characters that were matched, so it never exceeds v.size() and
        // substr cannot throw.
        ok = v.substr(i).starts_with(lit);
        if (ok) i += lit.size();
        break;
      }
      case Token::kYear4:
        ok = GetDigits(v, i, 4, &year);
        if (ok) i += 4;
        break;
      case Token::kYear2: {
        int64_t y = 0;
        ok = GetDigits(v, i, 2, &y);
        if (ok) {
          i += 2;
          // Two-digit years span 1969 to 2068: 69 gives 1969, 68 gives 2068.
          year = y >= 69 ? 1900 + y : 2000 + y;
        }
        break;
      }
      case Token::kMonth2:
      case Token::kMonth:
        ok = GetNumber(v, &i, ch.token == Token::kMonth2, &month);
        if (ok && (month < 1 || month > 12)) range = "month out of range";
        break;
      case Token::kMonthAbbr:
      case Token::kMonthFull: {
        size_t n = 0;
        // The abbreviated element takes three letters only, so "January" leaves "uary" to the next
        // chunk or to the extra-text check.
        int m = ch.token == Token::kMonthAbbr ? LookupName(kMonthAbbr, v.substr(i), &n)
                                              : LookupName(kMonthFull, v.substr(i), &n);
        ok = m >= 0;
        if (ok) {
          month = m + 1;
          i += n;
        }
        break;
      }
      case Token::kDayUnder:
        // At most one blank is skipped, and the number may then have one or two digits, so " 5",
        // "5" and "15" all fit.
        if (i < v.size() && v[i] == ' ') ++i;
        [[fallthrough]];
      case Token::kDay2:
      case Token::kDay:
        ok = GetNumber(v, &i, ch.token == Token::kDay2, &day);
        // The day is checked against its month once both are known.
        break;
      case Token::kYearDay: {
        int64_t d = 0;
        ok = GetDigits(v, i, 3, &d);
        if (ok) {
          i += 3;
          yday = static_cast<int>(d);
          // 366 passes here because the year may not be known yet; a common year refuses it after
          // the loop.
          if (yday < 1 || yday > 366) range = "day-of-year out of range";
        }
        break;
      }
      case Token::kWeekdayAbbr:
      case Token::kWeekdayFull: {
        size_t n = 0;
        int d = ch.token == Token::kWeekdayAbbr ? LookupName(kWeekdayAbbr, v.substr(i), &n)
                                                : LookupName(kWeekdayFull, v.substr(i), &n);
        ok = d >= 0;
        if (ok) i += n;
        break;
      }
      case Token::kHour24:
        // One digit is enough here, although the layout element is written with two.
        ok = GetNumber(v, &i, false, &hour);
        if (ok && hour > 23) range = "hour out of range";
        break;
      case Token::kHour12Zero:
      case Token::kHour12:
        ok = GetNumber(v, &i, ch.token == Token::kHour12Zero, &hour);
        if (ok && hour > 12) range = "hour out of range";
        break;
      case Token::kMinute2:
      case Token::kMinute:
        ok = GetNumber(v, &i, ch.token == Token::kMinute2, &minute);
        if (ok && minute > 59) range = "minute out of range";
        break;
      case Token::kSecond2:
      case Token::kSecond:
        ok = GetNumber(v, &i, ch.token == Token::kSecond2, &second);
        if (ok && second > 59) range = "second out of range";
        break;
      case Token::kPMUpper:
      case Token::kPMLower: {
        // Unlike month and weekday names, the half day must have the letter case of the layout. At
        // the end of the value the view is shorter than two and matches neither.
        std::string_view p = v.substr(i, 2);
        const bool upper = ch.token == Token::kPMUpper;
        pm = p == (upper ? "PM" : "pm");
        am = p == (upper ? "AM" : "am");
        ok = pm || am;
        if (ok) i += 2;
        break;
      }
      case Token::kFracZeros: {
        const size_t digits = ch.digits;
        ok = i < v.size() && (v[i] == '.' || v[i] == ',') && GetDigits(v, i + 1, digits, &nanos);
        if (ok) {
          // Scales the digits to nanoseconds: ".123" reads 123 and gains six zeros, giving
          // 123000000.
          for (size_t k = digits; k < 9; ++k) nanos *= 10;
          i += 1 + digits;
        }
        break;
      }
      case Token::kFracNines: {
        // Optional: absent unless a separator and a digit follow.
        if (i + 1 < v.size() && (v[i] == '.' || v[i] == ',') && IsDigit(v, i + 1)) {
          size_t k = 0;
          nanos = 0;
          // Digits beyond the element's count are not consumed: ".1234" read with ".999" takes 123
          // and leaves "4" to the next chunk or the extra-text check.
          while (k < ch.digits && IsDigit(v, i + 1 + k)) {
            nanos = nanos * 10 + (v[i + 1 + k] - '0');
            ++k;
          }
          for (size_t s = k; s < 9; ++s) nanos *= 10;
          i += 1 + k;
        }
        break;
      }
      case Token::kZoneAbbr: {
        // Tested ahead of the general three-letter rule, so that UTC is a fixed offset of 0 and is
        // never looked up in `zone`.
        if (v.substr(i).starts_with("UTC")) {
          vz = ValueZone{ValueZone::Kind::kOffset, 0, {}};
          i += 3;
          break;
        }
        size_t n = AbbreviationLength(v.substr(i));
        ok = n > 0;
        if (ok) {
          vz = ValueZone{ValueZone::Kind::kAbbreviation, 0, v.substr(i, n)};
          i += n;
        }
        break;
      }
      case Token::kISOHHMM:
      case Token::kISOHH_MM:
      case Token::kISOHH:
        if (i < v.size() && v[i] == 'Z') {
          vz = ValueZone{ValueZone::Kind::kOffset, 0, {}};
          ++i;
          break;
        }
        // Without a "Z", these elements read a numeric offset like the plain ones.
        [[fallthrough]];
      case Token::kOffsetHHMM:
      case Token::kOffsetHH_MM:
      case Token::kOffsetHH:
      case Token::kOffsetHH_MM_SS: {
        const bool colon = ch.token == Token::kISOHH_MM || ch.token == Token::kOffsetHH_MM ||
                           ch.token == Token::kOffsetHH_MM_SS;
        const int parts = ch.token == Token::kOffsetHH_MM_SS                          ? 3
                          : ch.token == Token::kISOHH || ch.token == Token::kOffsetHH ? 1
                                                                                      : 2;
        int32_t offset = 0;
        ok = GetOffset(v, &i, colon, parts, &offset, &range);
        if (ok) vz = ValueZone{ValueZone::Kind::kOffset, offset, {}};
        // Must come before the check of `ok` below the switch, since an offset out of range also
        // returns false.
        if (range != nullptr) return fail_message(range);
        break;
      }
    }
    if (!ok) return fail_element(c, start);
    if (range != nullptr) return fail_message(range);
  }
  if (i < v.size()) {
    if (failure != nullptr) *failure = ParseFailure{ParseFailure::Kind::kExtraText, i, 0};
    return false;
  }

  // Done after the loop because the half day may stand before the hour. 12 PM stays 12, 12 AM
  // becomes 0, and an hour already above 12 is left alone.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  if (yday >= 0) {
    // Month and day from the day of the year; year 0 (no year given) counts as a leap year.
    int m = 1;
    // Takes off whole months until the rest fits: day 60 of 2023 leaves 29, then 1, which is March
    // 1; in 2024 the 29 fits February.
    int d = yday;
    while (m <= 12 && d > DaysIn(m, year)) d -= DaysIn(m++, year);
    if (m > 12) return fail_message("day-of-year out of range");
    // A month or day also present in the value must agree with the day of the year.
    if (month >= 0 && month != m) return fail_message("day-of-year does not match month");
    if (day >= 0 && day != d) return fail_message("day-of-year does not match day");
    month = m;
    day = d;
  }
  if (month < 0) month = 1;
  if (day < 0) day = 1;
  // Catches a parsed day 0 too. Without a year, February 29 passes because DaysIn sees year 0.
  if (day < 1 || day > DaysIn(month, year)) return fail_message("day out of range");

  WallClock wall{year, month, day, hour, minute, second};
  // A value that spells out year 0000 takes this path as well.
  if (wall.year == 0) {
    // No year in the value: the current year of the value's zone (the 29th of February of a
    // common year becomes the 1st of March).
    wall.year = vz.kind == ValueZone::Kind::kOffset
                    ? YearOfUnix(common::Time::Now().UnixSeconds(), vz.offset)
                    : zone.CurrentYear();
  }
  int64_t unix_seconds = 0;
  switch (vz.kind) {
    case ValueZone::Kind::kNone:
      unix_seconds = zone.ToUnix(wall);
      break;
    case ValueZone::Kind::kOffset:
      // 15:04:05 with "-0700" has offset -25200; subtracting it adds seven hours and gives
      // 22:04:05 UTC.
      unix_seconds = UnixOfWallClock(wall) - vz.offset;
      break;
    case ValueZone::Kind::kAbbreviation: {
      // The zone is asked first, so its own meaning of an abbreviation wins over the fallback.
      std::optional<int32_t> offset = zone.AbbreviationOffset(vz.abbreviation, wall);
      if (!offset) {
        // Not the zone's own: "GMT" and signed hours carry their offset, other names count as
        // UTC.
        std::string_view a = vz.abbreviation;
        // "GMT+3" leaves "+3", which becomes 3 hours or 10800 seconds; plain "GMT" leaves nothing
        // and counts as 0.
        if (a.starts_with("GMT")) a.remove_prefix(3);
        int32_t hours = 0;
        if (a.size() >= 2 && (a[0] == '+' || a[0] == '-')) {
          // AbbreviationLength let only one or two digits follow the sign, so each character here
          // is a digit.
          for (size_t k = 1; k < a.size(); ++k) hours = hours * 10 + (a[k] - '0');
          if (a[0] == '-') hours = -hours;
        }
        offset = hours * 3600;
      }
      unix_seconds = UnixOfWallClock(wall) - *offset;
      break;
    }
  }
  *out = common::Time::FromUnix(unix_seconds, nanos);
  return true;
}

// `f` should come from a failed Parse of the same value by this layout. Positions are clamped all
// the same, so a mismatched pair gives an empty or odd text and not an exception from substr.
std::string Layout::FailureText(std::string_view value, const ParseFailure& f) const {
  switch (f.kind) {
    case ParseFailure::Kind::kElement:
      return fmt::format("failed using layout [{}] cannot parse [{}] as [{}]", text_,
                         value.substr(std::min(f.value_pos, value.size())),
                         f.chunk < chunks_.size() ? ChunkText(chunks_[f.chunk]) : "");
    case ParseFailure::Kind::kMessage:
      return fmt::format("parsing time \"{}\" as [{}]: {}", value, text_, f.message);
    case ParseFailure::Kind::kExtraText:
      return fmt::format("parsing time \"{}\" as [{}]: extra text: \"{}\"", value, text_,
                         value.substr(std::min(f.value_pos, value.size())));
  }
  // Reached only when `kind` holds none of its enumerators.
  return "";
}

}  // namespace torva::processors::timestamp
