// The parser of syslog messages in the BSD layout (RFC 3164) with the common extensions:
//
//   [<PRI>] [SEQ: ] TIMESTAMP[:] HOST PROGRAM[[PID]]: MESSAGE
//
//   PRI        one to five digits between "<" and ">"
//   SEQ        digits followed by ":" and a blank (four digits and "-" start an ISO date instead)
//   TIMESTAMP  "Oct 11 22:14:15" (month abbreviated or in full; the day without a leading zero, a
//              one-digit day may follow a second blank) or "2020-05-07T14:03:22" (or with a blank
//              or "t" before the time) with an optional zone "Z", "+02", "+0200", "+02:00"; the
//              time may carry a fraction of a second ".5"
//   HOST       letters, digits, ".", "_", "-", ":"; a doubled "." or "-" is not a host name
//   PROGRAM    up to ":" and a blank, or up to "["; no blank or "]" in it
//   PID        digits between "[" and "]"
//
// A blank is a space, tab, line feed, vertical tab, form feed or carriage return. Parsing stops at
// the first byte that does not fit; what was read keeps its value. A stop after the time stamp
// makes the rest of the text, from the start of the element being read, the message: a text whose
// second word after the time stamp does not end in ":" gives the first word as host name and the
// rest as message. After a whole "[PID]" that is not followed by ": ", the message is what follows
// the "]" (one ":" and one blank there are skipped).
//
// A hand-written state machine over the bytes: no allocation, no regular expressions; the parsed
// texts point into the input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "libtorva/common/time.h"

namespace kestrup::input::syslog {

struct Message {
  std::string_view message;
  std::string_view hostname;
  int priority = -1;
  std::string_view program;
  int pid = -1;
  int month = -1;  // 1 to 12
  int day = -1;
  int hour = -1;
  int minute = -1;
  int second = -1;
  int nanosecond = 0;
  int year = -1;               // -1: the current year
  std::optional<int32_t> loc;  // zone offset east of UTC in seconds; absent: local time
  int64_t sequence = -1;

  // Day, hour, minute and second were read and there is a message.
  bool IsValid() const {
    return day != -1 && hour != -1 && minute != -1 && second != -1 && !message.empty();
  }
  // The date and time, in the given year or `current_year`, in the message's zone or the local one.
  // Out-of-range days are normalised as dates are (February 30 is early March).
  torva::common::Time Timestamp(int current_year) const;
};

Message Parse(std::string_view data);

// The process's current year in the local zone.
int CurrentYear();

}  // namespace kestrup::input::syslog
