/*
 * Turns one syslog text into a Message in a single forward pass, and a Message into a point in
 * time. Parse runs a Parser whose loop calls one method per element; each reads at the shared
 * position p_, stores what it recognised in m_ and returns the next state. A stop before the blank
 * after the time stamp leaves the message empty, which IsValid refuses. Timestamp later combines
 * the stored fields with a year and either the parsed zone or LocalOffset. The text views in the
 * result point into the caller's buffer, which must outlive them.
 */
#include "kestrup/input/syslog/rfc3164.h"

#include <array>
#include <cstring>
#include <ctime>
#include <limits>

namespace kestrup::input::syslog {

namespace {

// The first three letters are unique among the months, so one table serves both the short and the
// full names.
constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

// Tab to carriage return are the codes 9 to 13. Plain comparisons ignore the locale and accept
// negative char values, which isspace does not.
bool IsBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '.' || c == '_' ||
         c == '-' || c == ':';
}

// The elements of the layout, in the order they are read.
enum class State {
  kPriority,
  kSequenceOrTimestamp,
  kBsdTimestamp,
  kIsoTimestamp,
  kAfterTimestamp,
  kHostname,
  kProgram,
  kPid,
  kMessage,
  kStop,
};

class Parser {
 public:
  explicit Parser(std::string_view data) : d_(data) {}

  // Each method returns a state that stands later in the enum than its own, so the loop ends on
  // any input.
  Message Run() {
    State s = State::kPriority;
    while (s != State::kStop) {
      switch (s) {
        case State::kPriority:
          s = Priority();
          break;
        case State::kSequenceOrTimestamp:
          s = SequenceOrTimestamp();
          break;
        case State::kBsdTimestamp:
          s = BsdTimestamp();
          break;
        case State::kIsoTimestamp:
          s = IsoTimestamp();
          break;
        case State::kAfterTimestamp:
          s = AfterTimestamp();
          break;
        case State::kHostname:
          s = Hostname();
          break;
        case State::kProgram:
          s = Program();
          break;
        case State::kPid:
          s = Pid();
          break;
        case State::kMessage:
          // p_ is at most d_.size() here, so substr cannot throw; at the very end it gives an
          // empty message.
          m_.message = d_.substr(p_);
          s = State::kStop;
          break;
        case State::kStop:
          break;
      }
    }
    return m_;
  }

 private:
  bool At(char c) const { return p_ < d_.size() && d_[p_] == c; }
  bool DigitAt(size_t i) const { return i < d_.size() && IsDigit(d_[i]); }
  bool BlankAt(size_t i) const { return i < d_.size() && IsBlank(d_[i]); }
  // Has no bounds check of its own: the caller must have tested the same index with DigitAt.
  int Digit(size_t i) const { return d_[i] - '0'; }
  // Two digits at p_ whose value lies in [lo, hi]; advances over them.
  bool TwoDigits(int lo, int hi, int* out) {
    if (!DigitAt(p_) || !DigitAt(p_ + 1)) return false;
    int v = Digit(p_) * 10 + Digit(p_ + 1);
    // On failure neither p_ nor *out changes; "24" read as an hour within [0, 23] is refused this
    // way.
    if (v < lo || v > hi) return false;
    *out = v;
    p_ += 2;
    return true;
  }
  // The element that a stop after the time stamp turns into the message.
  State StopWithMessageFrom(size_t start) {
    m_.message = d_.substr(start);
    return State::kStop;
  }

  State Priority() {
    if (!At('<')) return State::kSequenceOrTimestamp;
    size_t q = p_ + 1;
    int v = 0, n = 0;
    // The limit keeps v small and refuses longer numbers: in "<123456>" the sixth digit stands
    // where ">" must be, while "<99999>" passes.
    while (DigitAt(q) && n < 5) {
      v = v * 10 + Digit(q++);
      ++n;
    }
    if (n == 0 || q >= d_.size() || d_[q] != '>') return State::kStop;
    m_.priority = v;
    p_ = q + 1;
    return State::kSequenceOrTimestamp;
  }

  State SequenceOrTimestamp() {
    if (p_ >= d_.size()) return State::kStop;
    if (!IsDigit(d_[p_]))
      return d_[p_] >= 'A' && d_[p_] <= 'Z' ? State::kBsdTimestamp : State::kStop;
    size_t q = p_;
    while (DigitAt(q)) ++q;
    // Must come before the sequence check gives up: "2020-" starts an ISO date, but "2020: " is
    // sequence number 2020.
    if (q - p_ == 4 && q < d_.size() && d_[q] == '-') return State::kIsoTimestamp;
    if (q < d_.size() && d_[q] == ':' && BlankAt(q + 1)) {
      int64_t v = 0;
      for (size_t i = p_; i < q; ++i) {
        // Saturates instead of overflowing: up to (max - 9) / 10, multiplying by ten and adding
        // any digit still fits. Once at the maximum, v stays there.
        v = v > (std::numeric_limits<int64_t>::max() - 9) / 10 ? std::numeric_limits<int64_t>::max()
                                                               : v * 10 + Digit(i);
      }
      m_.sequence = v;
      p_ = q + 2;
      // A time stamp has to follow the sequence number; a second number is not accepted.
      if (p_ < d_.size() && d_[p_] >= 'A' && d_[p_] <= 'Z') return State::kBsdTimestamp;
      if (p_ + 4 < d_.size() && DigitAt(p_) && DigitAt(p_ + 1) && DigitAt(p_ + 2) &&
          DigitAt(p_ + 3) && d_[p_ + 4] == '-') {
        return State::kIsoTimestamp;
      }
    }
    return State::kStop;
  }

  // "Oct 11 22:14:15", "October  5 22:14:15"
  State BsdTimestamp() {
    if (p_ + 3 > d_.size()) return State::kStop;
    int month = -1;
    for (size_t i = 0; i < kMonths.size(); ++i) {
      if (d_.compare(p_, 3, kMonths[i].substr(0, 3)) == 0) month = static_cast<int>(i);
    }
    if (month < 0) return State::kStop;
    p_ += 3;
    // The rest of the full name, when the name is written out.
    std::string_view rest = kMonths[month].substr(3);
    // Once the next letter matches the full name, the whole name must follow: "September" passes,
    // "Sept" stops. The empty rest of "May" is tested first because it has no rest[0].
    if (!rest.empty() && At(rest[0])) {
      if (d_.compare(p_, rest.size(), rest) != 0) return State::kStop;
      p_ += rest.size();
    }
    m_.month = month + 1;
    if (!BlankAt(p_)) return State::kStop;
    ++p_;
    if (BlankAt(p_)) {
      // A second blank comes only before a one-digit day.
      ++p_;
      if (!DigitAt(p_) || d_[p_] == '0') return State::kStop;
      m_.day = Digit(p_++);
    } else {
      if (!DigitAt(p_) || d_[p_] == '0') return State::kStop;
      const int first = Digit(p_++);
      // Reads as many digits as can form a day up to 31. In "32" the 3 alone is taken as the day,
      // and the 2 then fails the blank check below. The length of the month is not considered, so
      // February 30 passes.
      if ((first == 1 || first == 2) && DigitAt(p_)) {
        m_.day = first * 10 + Digit(p_++);
      } else if (first == 3 && (At('0') || At('1'))) {
        m_.day = 30 + Digit(p_++);
      } else {
        m_.day = first;
      }
    }
    if (!BlankAt(p_)) return State::kStop;
    ++p_;
    if (!Time()) return State::kStop;
    if (At(':')) ++p_;
    return State::kAfterTimestamp;
  }

  // "2020-05-07T14:03:22.5+02:00"
  State IsoTimestamp() {
    if (p_ + 5 > d_.size()) return State::kStop;
    // SequenceOrTimestamp has already seen four digits and "-" here, so the unchecked Digit calls
    // stay in bounds.
    m_.year = Digit(p_) * 1000 + Digit(p_ + 1) * 100 + Digit(p_ + 2) * 10 + Digit(p_ + 3);
    p_ += 5;  // the year and "-"
    int month = 0;
    if (!TwoDigits(1, 12, &month)) return State::kStop;
    m_.month = month;
    if (!At('-')) return State::kStop;
    ++p_;
    // Only the first digit is limited, so days 00 to 39 pass and 40 stops.
    if (!DigitAt(p_) || d_[p_] > '3' || !DigitAt(p_ + 1)) return State::kStop;
    m_.day = Digit(p_) * 10 + Digit(p_ + 1);
    p_ += 2;
    if (!(BlankAt(p_) || At('T') || At('t'))) return State::kStop;
    ++p_;
    if (!Time()) return State::kStop;
    if (At('Z') || At('z')) {
      m_.loc = 0;
      ++p_;
    } else if (At('+') || At('-')) {
      const int sign = d_[p_] == '-' ? -1 : 1;
      ++p_;
      int hours = 0, minutes = 0;
      if (!TwoDigits(0, 23, &hours)) return State::kStop;
      // A colon with no digit behind it is not part of the zone; it is left for the check that
      // ends the time stamp.
      if (At(':') && DigitAt(p_ + 1)) ++p_;
      if (DigitAt(p_) && !TwoDigits(0, 59, &minutes)) return State::kStop;
      // For "-05:30" this gives -(5 * 3600 + 30 * 60) = -19800.
      m_.loc = sign * (hours * 3600 + minutes * 60);
    }
    if (At(':')) ++p_;
    return State::kAfterTimestamp;
  }

  // "22:14:15" with an optional fraction.
  bool Time() {
    int h, mi, s;
    if (!TwoDigits(0, 23, &h)) return false;
    // Each field is stored as soon as it is read, so "22:14" leaves hour and minute set and second
    // at -1.
    m_.hour = h;
    if (!At(':')) return false;
    ++p_;
    if (!TwoDigits(0, 59, &mi)) return false;
    m_.minute = mi;
    if (!At(':')) return false;
    ++p_;
    if (!TwoDigits(0, 59, &s)) return false;
    m_.second = s;
    if (At('.')) {
      if (!DigitAt(p_ + 1)) return false;
      ++p_;
      int ns = 0, n = 0;
      for (; DigitAt(p_); ++p_, ++n) {
        if (n < 9) ns = ns * 10 + Digit(p_);  // only nine digits count
      }
      // Scales the fraction to nanoseconds: ".5" gives ns = 5 and n = 1, and eight multiplications
      // make 500000000. With nine or more digits the loop does not run.
      for (int i = n; i < 9; ++i) ns *= 10;
      m_.nanosecond = ns;
    }
    return true;
  }

  State AfterTimestamp() {
    if (!BlankAt(p_)) return State::kStop;
    ++p_;
    return State::kHostname;
  }

  State Hostname() {
    const size_t start = p_;
    size_t q = p_;
    bool doubled = false;
    while (q < d_.size() && IsHostChar(d_[q])) {
      if ((d_[q] == '.' || d_[q] == '-') && q > start && d_[q - 1] == d_[q]) doubled = true;
      ++q;
    }
    // The host name ends at a blank; anything else, the end of the text or a doubled "." or "-"
    // leaves it untaken.
    if (q == start || q >= d_.size() || !IsBlank(d_[q]) || doubled) {
      return StopWithMessageFrom(start);
    }
    m_.hostname = d_.substr(start, q - start);
    p_ = q + 1;
    return State::kProgram;
  }

  State Program() {
    const size_t start = p_;
    if (p_ >= d_.size() || IsBlank(d_[p_]) || d_[p_] == '[' || d_[p_] == ']') {
      return StopWithMessageFrom(start);
    }
    for (size_t q = p_; q < d_.size(); ++q) {
      const char c = d_[q];
      if (c == '[') {
        m_.program = d_.substr(start, q - start);
        // p_ stays on the bracket so that Pid can fall back to it: "prog[abc]: m" keeps the
        // program "prog" and takes "[abc]: m" as the message.
        p_ = q;
        return State::kPid;
      }
      // A colon without a blank behind it belongs to the name, so "a:b: m" has the program "a:b".
      if (c == ':' && BlankAt(q + 1)) {
        m_.program = d_.substr(start, q - start);
        p_ = q + 2;
        return State::kMessage;
      }
      if (IsBlank(c) || c == ']') break;
    }
    return StopWithMessageFrom(start);
  }

  State Pid() {
    const size_t start = p_;  // at "["
    size_t q = p_ + 1;
    int64_t v = 0;
    while (DigitAt(q)) {
      // Clamping at every digit keeps v within int, so the next multiplication cannot overflow
      // int64_t.
      v = std::min<int64_t>(v * 10 + Digit(q), std::numeric_limits<int>::max());
      ++q;
    }
    if (q == start + 1 || q >= d_.size() || d_[q] != ']') return StopWithMessageFrom(start);
    m_.pid = static_cast<int>(v);
    p_ = q + 1;
    // Both are optional, so "app[42]:nospace" and "prog[12] trailing" give "nospace" and
    // "trailing".
    if (At(':')) ++p_;
    if (BlankAt(p_)) ++p_;
    return State::kMessage;
  }

  std::string_view d_;
  size_t p_ = 0;
  Message m_;
};

// The local zone's offset for a civil hour, from the system's zone rules; the last hour asked for
// is kept per thread, since a stream of messages asks for the same one again and again.
int32_t LocalOffset(int year, int month, int day, int hour) {
  struct Key {
    int year, month, day, hour;
    bool operator==(const Key&) const = default;
  };
  // No real key matches the initial one, because months and days passed in start at 1.
  thread_local Key last{-1, -1, -1, -1};
  thread_local int32_t offset = 0;
  const Key key{year, month, day, hour};
  if (key == last) return offset;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  // The key has no minute, so one fixed minute stands for the whole hour.
  tm.tm_min = 30;
  // A negative value makes mktime decide from the zone rules whether summer time applies.
  tm.tm_isdst = -1;
  // On failure the time is treated as UTC, and the cached pair is left as it was.
  if (mktime(&tm) == static_cast<time_t>(-1)) return 0;
  offset = static_cast<int32_t>(tm.tm_gmtoff);
  last = key;
  return offset;
}

}  // namespace

Message Parse(std::string_view data) { return Parser(data).Run(); }

torva::common::Time Message::Timestamp(int current_year) const {
  const int y = year >= 0 ? year : current_year;
  const int mo = month > 0 ? month : 1;
  if (loc.has_value()) {
    return torva::common::Time::FromCivil(y, mo, day, hour, minute, second, nanosecond, *loc);
  }
  // The offset of the normalised date (February 30 is in March).
  torva::common::Time utc = torva::common::Time::FromCivil(y, mo, day, hour, minute, second);
  // The fields are read as if they were UTC just to normalise the date: February 30 of 2023
  // becomes March 2, the day whose offset is then looked up.
  time_t secs = static_cast<time_t>(utc.UnixSeconds());
  struct tm norm {};
  gmtime_r(&secs, &norm);
  const int32_t off = LocalOffset(norm.tm_year + 1900, norm.tm_mon + 1, norm.tm_mday, norm.tm_hour);
  return torva::common::Time::FromCivil(y, mo, day, hour, minute, second, nanosecond, off);
}

int CurrentYear() {
  time_t now = time(nullptr);
  struct tm tm {};
  // The local year can differ from the UTC year for some hours around New Year.
  localtime_r(&now, &tm);
  return tm.tm_year + 1900;
}

}  // namespace kestrup::input::syslog
