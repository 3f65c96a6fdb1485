/*
 * Turns a date pattern into a list of instructions and replays that list to print an instant.
 * Compile walks the pattern once, putting literal text into one shared string and turning a letter
 * run into an operation with its length, and notes which calendar values those operations read.
 * Append shifts the instant to its zone's wall clock, splits it into days and seconds of the day,
 * fills Fields as the notes ask, then runs the list in order. The calendar helpers count days from
 * 1970-01-01 and also hold for earlier dates, as negative counts are floored, not cut toward zero.
 */
#include "libtorva/common/fmtstr/date_format.h"

#include <array>
#include <cstdlib>

namespace torva::common::fmtstr {
namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<std::string_view, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};

constexpr int64_t kSecondsPerDay = 86400;

// C++ division cuts toward zero, so an inexact negative quotient is lowered by one. For one second
// before 1970, -1 / 86400 must give day -1, which leaves second 86399 of that day, not day 0 with
// second -1.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

struct Civil {
  int64_t year;
  int month;  // 1-12
  int day;    // 1-31
};

// Proleptic Gregorian calendar from days since 1970-01-01 and back.
Civil CivilFromDays(int64_t z) {
  // Moves day zero to 0000-03-01, so that years run from March and a leap day comes last in its
  // year. DaysFromCivil must undo the same shift. For 1970-01-01, z becomes 719468: era 4 (blocks
  // of 400 years, 146097 days) and day 135080 within it.
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365, so the last day of a leap year stays in that
  // year. Day 135080 gives (135080 - 92 + 3) / 365 = 369.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Month 0 is March, and 153 is the length of the five months from March to July. Day 306 gives
  // mp 10 and so January 1; January and February add one to the year, here 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days from March 1 to the date: June 1 gives (153 * 3 + 2) / 5 = 92, the length of March, April
  // and May.
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Sunday 0 .. Saturday 6; 1970-01-01 was a Thursday.
int WeekdayOf(int64_t days) { return static_cast<int>(((days % 7) + 7 + 4) % 7); }

// Appends |v| in decimal with at least `width` digits, after a "-" when v is negative.
void AppendNumber(std::string* out, int64_t v, uint32_t width) {
  // Holds the 20 digits of the largest uint64_t; the sign goes straight to the output.
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  // Negating as unsigned keeps the smallest int64_t from overflowing.
  uint64_t u = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The body runs at least once, so zero prints one digit.
  do {
    *--p = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  const size_t digits = static_cast<size_t>(end - p);
  if (v < 0) out->push_back('-');
  // The sign does not count toward the width: -5 with width 4 becomes "-0005".
  if (width > digits) out->append(width - digits, '0');
  out->append(p, digits);
}

// Everything Append may print, computed once per call.
struct Fields {
  // The calendar members keep these defaults unless the program's flags ask for them.
  Civil date{};
  int64_t day_of_year = 0;
  int weekday = 0;  // Sunday 0
  int64_t week_year = 0;
  int64_t week = 0;
  int64_t hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int32_t offset = 0;
};

}  // namespace

void DateFormat::AddLiteral(std::string_view text) {
  if (text.empty()) return;
  // Extends the previous instruction when its text ends where the new text will start. Compile can
  // thus add one character at a time and still get one instruction per stretch of literal text.
  if (!program_.empty() && program_.back().op == Op::kLiteral &&
      program_.back().arg + program_.back().count == literals_.size()) {
    program_.back().count += static_cast<uint32_t>(text.size());
  } else {
    // The offset is the size before the text is appended, so the append has to come last.
    program_.push_back({Op::kLiteral, static_cast<uint32_t>(text.size()),
                        static_cast<uint32_t>(literals_.size())});
  }
  literals_.append(text);
}

platform::Result<DateFormat> DateFormat::Compile(std::string_view pattern) {
  DateFormat f;
  f.pattern_ = std::string(pattern);
  const size_t n = pattern.size();
  size_t i = 0;
  while (i < n) {
    const char c = pattern[i];
    if (c == '\'') {
      // A doubled quote must be tested before an opening one, or it would start quoted text.
      if (i + 1 < n && pattern[i + 1] == '\'') {
        f.AddLiteral("'");
        i += 2;
        continue;
      }
      size_t j = i + 1;
      bool closed = false;
      while (j < n) {
        if (pattern[j] != '\'') {
          f.AddLiteral(pattern.substr(j, 1));
          ++j;
        } else if (j + 1 < n && pattern[j + 1] == '\'') {
          f.AddLiteral("'");
          j += 2;
        } else {
          closed = true;
          ++j;
          break;
        }
      }
      if (!closed) return platform::Status::Invalid("missing closing '");
      i = j;
      continue;
    }
    // Only ASCII letters name fields. The bytes of a multi-byte UTF-8 character are copied one by
    // one and joined again by AddLiteral.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter) {
      f.AddLiteral(pattern.substr(i, 1));
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && pattern[j] == c) ++j;
    const auto count = static_cast<uint32_t>(j - i);
    i = j;
    Op op;
    switch (c) {
      case 'y':
      case 'Y':
        op = Op::kYear;
        break;
      case 'x':
        op = Op::kWeekYear;
        break;
      case 'w':
        op = Op::kWeek;
        break;
      case 'M':
        op = Op::kMonth;
        break;
      case 'D':
        op = Op::kDayOfYear;
        break;
      case 'd':
        op = Op::kDayOfMonth;
        break;
      case 'e':
        op = Op::kWeekdayNumber;
        break;
      case 'E':
        op = Op::kWeekdayName;
        break;
      case 'a':
        op = Op::kHalfDay;
        break;
      case 'H':
        op = Op::kHour;
        break;
      case 'k':
        op = Op::kHourOf24;
        break;
      case 'K':
        op = Op::kHalfHour0;
        break;
      case 'h':
        op = Op::kHalfHour12;
        break;
      case 'm':
        op = Op::kMinute;
        break;
      case 's':
        op = Op::kSecond;
        break;
      case 'S':
        op = Op::kFraction;
        break;
      case 'z':
        op = Op::kZone;
        break;
      default:
        return platform::Status::Invalid(std::string("unsupport format '") + c + "'");
    }
    switch (op) {
      case Op::kYear:
      case Op::kMonth:
      case Op::kDayOfYear:
      case Op::kDayOfMonth:
      case Op::kWeekdayNumber:
      case Op::kWeekdayName:
        f.needs_date_ = true;
        break;
      case Op::kWeekYear:
      case Op::kWeek:
        // The ISO week is worked out from the weekday, which Append fills only under needs_date_,
        // so both flags are set.
        f.needs_date_ = true;
        f.needs_iso_week_ = true;
        break;
      default:
        break;
    }
    f.program_.push_back({op, count, 0});
  }
  return f;
}

std::string DateFormat::Format(const Time& t) const {
  std::string out;
  Append(t, &out);
  return out;
}

void DateFormat::Append(const Time& t, std::string* out) const {
  Fields v;
  v.offset = t.OffsetSeconds();
  const int64_t local = t.UnixSeconds() + v.offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  // Stays within 0 to 86399 even before 1970, because days was rounded down.
  const int64_t secs = local - days * kSecondsPerDay;
  v.hour = secs / 3600;
  v.minute = (secs / 60) % 60;
  v.second = secs % 60;
  v.nanos = t.Nanos();
  if (needs_date_) {
    v.date = CivilFromDays(days);
    // Both day counts are whole days, and January 1 is day 1: 2020-06-01 lies 152 days after it
    // and gives 153.
    v.day_of_year = days - DaysFromCivil(v.date.year, 1, 1) + 1;
    v.weekday = WeekdayOf(days);
  }
  if (needs_iso_week_) {
    // The ISO week belongs to the year of its Thursday.
    const int iso_weekday = v.weekday == 0 ? 7 : v.weekday;
    // 2021-01-01 is a Friday (5), so its Thursday is 2020-12-31. That is 365 days after
    // 2020-01-01, and 365 / 7 + 1 gives week 53 of 2020.
    const int64_t thursday = days + (4 - iso_weekday);
    v.week_year = CivilFromDays(thursday).year;
    v.week = (thursday - DaysFromCivil(v.week_year, 1, 1)) / 7 + 1;
  }

  for (const Instr& in : program_) {
    const uint32_t n = in.count;
    // Width 1 prints unpadded; a longer run pads to its length.
    switch (in.op) {
      case Op::kLiteral:
        out->append(literals_, in.arg, in.count);
        break;
      case Op::kYear:
      case Op::kWeekYear: {
        const int64_t y = in.op == Op::kYear ? v.date.year : v.week_year;
        // The remainder is brought into 0 to 99 for negative years too: -5 prints "95".
        if (n == 2) {
          AppendNumber(out, ((y % 100) + 100) % 100, 2);
        } else {
          AppendNumber(out, y, n == 1 ? 1 : (n < 4 ? 4 : n));
        }
        break;
      }
      case Op::kWeek:
        AppendNumber(out, v.week, n);
        break;
      case Op::kMonth:
        if (n >= 4) {
          out->append(kMonths[v.date.month - 1]);
        } else if (n == 3) {
          out->append(kMonths[v.date.month - 1].substr(0, 3));
        } else {
          AppendNumber(out, v.date.month, n);
        }
        break;
      case Op::kDayOfYear:
        AppendNumber(out, v.day_of_year, n);
        break;
      case Op::kDayOfMonth:
        AppendNumber(out, v.date.day, n);
        break;
      case Op::kWeekdayNumber:
        AppendNumber(out, v.weekday, n);
        break;
      case Op::kWeekdayName:
        out->append(n >= 4 ? kWeekdays[v.weekday] : kWeekdays[v.weekday].substr(0, 3));
        break;
      case Op::kHalfDay:
        out->append(v.hour < 12 ? "AM" : "PM");
        break;
      case Op::kHour:
        AppendNumber(out, v.hour, n);
        break;
      case Op::kHourOf24:
        AppendNumber(out, v.hour == 0 ? 24 : v.hour, n);
        break;
      case Op::kHalfHour0:
        AppendNumber(out, v.hour % 12, n);
        break;
      case Op::kHalfHour12:
        AppendNumber(out, v.hour % 12 == 0 ? 12 : v.hour % 12, n);
        break;
      case Op::kMinute:
        AppendNumber(out, v.minute, n);
        break;
      case Op::kSecond:
        AppendNumber(out, v.second, n);
        break;
      case Op::kFraction:
        if (n == 1) {
          AppendNumber(out, v.nanos / 100'000'000, 1);
        } else if (n == 2) {
          AppendNumber(out, v.nanos / 10'000'000, 2);
        } else {
          // Width 3 keeps leading zeros, so 5 milliseconds print "005". Dividing cuts the rest:
          // 120456789 gives 120, and a run of five letters then prints "12000".
          AppendNumber(out, v.nanos / 1'000'000, 3);
          if (n > 3) out->append(n - 3, '0');
        }
        break;
      case Op::kZone: {
        // The sign is printed apart from the size, so hours and minutes are split from a positive
        // number: -19800 gives 330 minutes and "-05:30".
        const int32_t minutes = std::abs(v.offset) / 60;
        out->push_back(v.offset < 0 ? '-' : '+');
        AppendNumber(out, minutes / 60, 2);
        out->push_back(':');
        AppendNumber(out, minutes % 60, 2);
        break;
      }
    }
  }
}

}  // namespace torva::common::fmtstr
