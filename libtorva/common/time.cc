/*
 * Keeps an instant as whole seconds since 1970 plus nanoseconds, with a zone offset beside it, and
 * converts it to and from calendar dates and a fixed 24-character text. The factories end in
 * FromUnix, which brings nanos_ into 0 to 999,999,999, also before 1970; the output code relies on
 * that. Parse checks the layout, then the digits, then the ranges, and passes the fields to
 * FromCivil. The offset changes what String shows, while JSON output and UnixNanos ignore it.
 */
#include "libtorva/common/time.h"

#include <chrono>
#include <ctime>
#include <limits>

namespace torva::common {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
constexpr std::string_view kLayoutName = "YYYY-MM-DDTHH:MM:SS.mmmZ";

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the year's end.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: year -1
  // belongs to era -1.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Maps March to 0 and February to 11. Adding -3 to an unsigned wraps around and still gives the
  // right month, since m is above 2 there.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01.
  // For 1970-01-01 era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

// The inverse of DaysFromCivil, with the time of day split off first.
Civil CivilFromSeconds(int64_t secs) {
  int64_t days = secs / kSecondsPerDay;
  int64_t rem = secs % kSecondsPerDay;
  // The remainder has the sign of secs, so times before 1970 borrow a day: -1 becomes day -1 and
  // second 86399, which is 1969-12-31T23:59:59.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days gone by so that dividing by 365 gives the year of the era. On the
  // era's last day, 146096, this is 145999 / 365 = 399; without the correction it would be 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  Civil c;
  c.day = doy - (153 * mp + 2) / 5 + 1;
  c.month = mp < 10 ? mp + 3 : mp - 9;
  c.year = static_cast<int64_t>(yoe) + era * 400 + (c.month <= 2);
  c.hour = static_cast<unsigned>(rem / 3600);
  c.minute = static_cast<unsigned>(rem % 3600 / 60);
  c.second = static_cast<unsigned>(rem % 60);
  return c;
}

void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  bool neg = v < 0;
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  while (n < width) buf[n++] = '0';
  if (neg) out->push_back('-');
  while (n > 0) out->push_back(buf[--n]);
}

// Writes the layout for the wall clock `secs` (already shifted into the wanted zone).
void AppendLayout(std::string* out, int64_t secs, int32_t nanos) {
  Civil c = CivilFromSeconds(secs);
  AppendDigits(out, c.year, 4);
  out->push_back('-');
  AppendDigits(out, c.month, 2);
  out->push_back('-');
  AppendDigits(out, c.day, 2);
  out->push_back('T');
  AppendDigits(out, c.hour, 2);
  out->push_back(':');
  AppendDigits(out, c.minute, 2);
  out->push_back(':');
  AppendDigits(out, c.second, 2);
  out->push_back('.');
  // Cuts off below the millisecond and does not round, so 999,999,999 ns prints as 999 and never
  // carries into the seconds.
  AppendDigits(out, nanos / 1'000'000, 3);
  out->push_back('Z');
}

// The caller must make sure that pos + n lies inside s. Signs and spaces are refused, and *out is
// written only on success.
bool ReadDigits(std::string_view s, size_t pos, int n, int* out) {
  int v = 0;
  for (int i = 0; i < n; ++i) {
    char ch = s[pos + i];
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}

int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos, int32_t offset_seconds) {
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // -1 ns from second 0 becomes second -1 with 999,999,999 ns.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromUnixNanos(int64_t unix_nanos, int32_t offset_seconds) {
  return FromUnix(0, unix_nanos, offset_seconds);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int32_t nanos,
                     int32_t offset_seconds) {
  int64_t wall = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) *
                     kSecondsPerDay +
                 hour * 3600 + minute * 60 + second;
  // The fields are a wall clock at the given offset: 01:00 at offset 3600 is stored as 00:00 UTC.
  return FromUnix(wall - offset_seconds, nanos, offset_seconds);
}

Time Time::Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return FromUnixNanos(ns);
}

int64_t Time::UnixNanos() const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // Instants outside the int64_t range clamp to its ends. The bounds stop a second early so that
  // adding nanos_ cannot overflow.
  if (seconds_ > kMax / kNanosPerSecond - 1) return kMax;
  if (seconds_ < kMin / kNanosPerSecond + 1) return kMin;
  return seconds_ * kNanosPerSecond + nanos_;
}

std::array<uint8_t, 8> Time::HashBytes() const {
  const uint64_t n = static_cast<uint64_t>(UnixNanos());
  std::array<uint8_t, 8> out;
  // Lowest byte first by shifting, so the result does not depend on the machine's byte order.
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  return out;
}

Time Time::In(int32_t offset_seconds) const {
  Time t = *this;
  t.offset_ = offset_seconds;
  return t;
}

Time Time::Local() const {
  time_t secs = static_cast<time_t>(seconds_);
  struct tm tm {};
  // Uses the offset the system zone has at this very instant, so summer time is respected. If the
  // conversion fails, the time keeps its old offset.
  if (localtime_r(&secs, &tm) == nullptr) return *this;
  return In(static_cast<int32_t>(tm.tm_gmtoff));
}

void Time::AppendJSON(std::string* out) const {
  out->push_back('"');
  AppendLayout(out, seconds_, nanos_);
  out->push_back('"');
}

std::string Time::ToJSON() const {
  std::string out;
  out.reserve(26);
  AppendJSON(&out);
  return out;
}

std::string Time::String() const {
  std::string out;
  out.reserve(24);
  AppendLayout(&out, seconds_ + offset_, nanos_);
  return out;
}

platform::Result<Time> Time::ParseJSON(std::string_view text) {
  // The size check keeps a single quote character from counting as both the opening and the
  // closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
    return platform::Status::Invalid("Not quoted");
  }
  return Parse(text.substr(1, text.size() - 2));
}

platform::Result<Time> Time::Parse(std::string_view s) {
  auto fail = [&]() {
    return platform::Status::Invalid("parsing time \"" + std::string(s) + "\" as \"" +
                                     std::string(kLayoutName) + "\": cannot parse");
  };
  // YYYY-MM-DDTHH:MM:SS.mmmZ
  if (s.size() != 24 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':' || s[19] != '.' || s[23] != 'Z') {
    return fail();
  }
  int year, month, day, hour, minute, second, millis;
  if (!ReadDigits(s, 0, 4, &year) || !ReadDigits(s, 5, 2, &month) || !ReadDigits(s, 8, 2, &day) ||
      !ReadDigits(s, 11, 2, &hour) || !ReadDigits(s, 14, 2, &minute) ||
      !ReadDigits(s, 17, 2, &second) || !ReadDigits(s, 20, 3, &millis)) {
    return fail();
  }
  // The month is checked before DaysInMonth uses it as an array index. Second 60 is refused, so
  // leap seconds do not parse.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return platform::Status::Invalid("parsing time \"" + std::string(s) + "\": out of range");
  }
  return FromCivil(year, month, day, hour, minute, second, millis * 1'000'000);
}

}  // namespace torva::common
