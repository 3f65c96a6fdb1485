/*
 * Checks the syslog parser in three ways. A table compares lines with the exact fields they should
 * give, or with the mere fact that they are invalid. A second test feeds every prefix of a few
 * lines and many pseudo-random texts, and checks properties instead of values: views stay inside
 * the input and time fields stay in range. The last one checks the conversion to a point in time
 * under a fixed zone, for which it changes the process-wide TZ variable and puts it back
 * afterwards.
 */
#include "kestrup/input/syslog/rfc3164.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace kestrup::input::syslog {
namespace {

// What a line parses into; unset numbers keep the parser's defaults.
struct Want {
  // When false, the other fields are not compared, since an unfinished parse may leave some of
  // them set.
  bool valid = true;
  int priority = -1;
  int64_t sequence = -1;
  int year = -1, month = -1, day = -1, hour = -1, minute = -1, second = -1;
  int nanosecond = 0;
  // Absent means the line named no zone, which is different from 0, the result of "Z".
  std::optional<int32_t> loc;
  // Owned strings, because the expectations are built from temporaries and have to outlive them.
  std::string hostname, program;
  int pid = -1;
  std::string message;
};

struct Case {
  // The parsed views point into this string, so it has to stay alive while they are compared.
  std::string line;
  Want want;
};

// Expects a BSD time stamp, so the year stays at -1 and the zone stays absent.
Want Time(int month, int day, int h, int mi, int s) {
  Want w;
  w.month = month;
  w.day = day;
  w.hour = h;
  w.minute = mi;
  w.second = s;
  return w;
}
// Takes and returns a copy, so the builders nest: Seq(With(Time(...), ...), 123) starts from the
// time and adds the rest. An empty host or program and a pid of -1 state that the parser must not
// have found one.
Want With(Want w, int priority, std::string host, std::string program, int pid,
          std::string message) {
  w.priority = priority;
  w.hostname = std::move(host);
  w.program = std::move(program);
  w.pid = pid;
  w.message = std::move(message);
  return w;
}
Want Invalid() {
  Want w;
  w.valid = false;
  return w;
}
// Expects an ISO time stamp, which adds the year and the zone in seconds east of UTC: 7200 for
// "+02:00", -19800 for "-05:30".
Want Iso(int year, int month, int day, int h, int mi, int s, int ns, std::optional<int32_t> loc) {
  Want w = Time(month, day, h, mi, s);
  w.year = year;
  w.nanosecond = ns;
  w.loc = loc;
  return w;
}
Want Seq(Want w, int64_t seq) {
  w.sequence = seq;
  return w;
}

TEST(RFC3164Test, RealWorldAndEdgeLines) {
  // Neighbouring cases often differ in one detail that decides the result. "Jan 1" and "Jan  1"
  // are valid but "Jan 05" and "Jan  15" are not; "+01" is a zone but "+2" is not. In "kernel:
  // [12345.678]" the bracket follows the colon and blank, so it is message text and no process id.
  // "host prog: " is invalid merely because its message is empty, whereas "host prog:" without the
  // blank makes "prog:" the message.
  const Case cases[] = {
      // The classic examples and what common senders write.
      {"<34>Oct 11 22:14:15 mymachine su: 'su root' failed for lonvick on /dev/pts/8",
       With(Time(10, 11, 22, 14, 15), 34, "mymachine", "su", -1,
            "'su root' failed for lonvick on /dev/pts/8")},
      {"<34>Oct 11 22:14:15 mymachine su[123]: 'su root' failed",
       With(Time(10, 11, 22, 14, 15), 34, "mymachine", "su", 123, "'su root' failed")},
      {"<13>2020-05-07T14:03:22.5+02:00 host app[42]: started",
       With(Iso(2020, 5, 7, 14, 3, 22, 500000000, 7200), 13, "host", "app", 42, "started")},
      {"123: Jan  5 12:00:00 host prog: x", Seq(With(Time(1, 5, 12, 0, 0), -1, "host", "prog", -1, "x"), 123)},
      {"Feb 30 10:00:00 h p: m", With(Time(2, 30, 10, 0, 0), -1, "h", "p", -1, "m")},
      {"Jan 15 12:00:00 host message without colon",
       With(Time(1, 15, 12, 0, 0), -1, "host", "", -1, "message without colon")},
      {"<190>Dec 31 23:59:59 router.example.com kernel: [12345.678] eth0: link up",
       With(Time(12, 31, 23, 59, 59), 190, "router.example.com", "kernel", -1,
            "[12345.678] eth0: link up")},
      {"<86>Apr  2 08:09:10 web01 sshd[2045]: Accepted publickey for deploy from 10.0.0.5 port "
       "51234 ssh2: RSA SHA256:abc",
       With(Time(4, 2, 8, 9, 10), 86, "web01", "sshd", 2045,
            "Accepted publickey for deploy from 10.0.0.5 port 51234 ssh2: RSA SHA256:abc")},
      {"<30>2023-01-15T10:30:00Z db1 postgres[999]: LOG:  checkpoint starting: time",
       With(Iso(2023, 1, 15, 10, 30, 0, 0, 0), 30, "db1", "postgres", 999,
            "LOG:  checkpoint starting: time")},
      {"<189>Jan 12 10:20:30 10.1.1.1 %LINK-3-UPDOWN: Interface GigabitEthernet0/1, changed state "
       "to up",
       With(Time(1, 12, 10, 20, 30), 189, "10.1.1.1", "%LINK-3-UPDOWN", -1,
            "Interface GigabitEthernet0/1, changed state to up")},
      {"<30>Mar  3 14:15:16 server systemd[1]: Started Session 42 of user root.",
       With(Time(3, 3, 14, 15, 16), 30, "server", "systemd", 1, "Started Session 42 of user root.")},
      {"<13>Dec 15 21:20:00 myhost root: hello", With(Time(12, 15, 21, 20, 0), 13, "myhost", "root", -1, "hello")},
      {"<78>May  9 04:02:01 cron01 CRON[31337]: (root) CMD (run-parts /etc/cron.hourly)",
       With(Time(5, 9, 4, 2, 1), 78, "cron01", "CRON", 31337, "(root) CMD (run-parts /etc/cron.hourly)")},
      {"<134>Aug 20 17:45:00 lb01 haproxy[777]: 192.0.2.1:4242 [20/Aug/2023:17:45:00.123] fe be/s1 "
       "0/0/1/2/3 200 512",
       With(Time(8, 20, 17, 45, 0), 134, "lb01", "haproxy", 777,
            "192.0.2.1:4242 [20/Aug/2023:17:45:00.123] fe be/s1 0/0/1/2/3 200 512")},
      // Time stamps.
      {"<13>2023-01-15 10:30:00.123456789123-05:30 h p: m",
       With(Iso(2023, 1, 15, 10, 30, 0, 123456789, -19800), 13, "h", "p", -1, "m")},
      {"<13>2023-01-15t10:30:00+0100 h p: m",
       With(Iso(2023, 1, 15, 10, 30, 0, 0, 3600), 13, "h", "p", -1, "m")},
      {"<13>2023-01-15T10:30:00+01 h p: m", With(Iso(2023, 1, 15, 10, 30, 0, 0, 3600), 13, "h", "p", -1, "m")},
      {"<13>2023-01-15T10:30:00z h p: m", With(Iso(2023, 1, 15, 10, 30, 0, 0, 0), 13, "h", "p", -1, "m")},
      {"<13>2020-05-07T14:03:22.5+02:00: host app: x",
       With(Iso(2020, 5, 7, 14, 3, 22, 500000000, 7200), 13, "host", "app", -1, "x")},
      {"<13>2020-02-39T00:00:00Z h p: m", With(Iso(2020, 2, 39, 0, 0, 0, 0, 0), 13, "h", "p", -1, "m")},
      {"<13>Sep  1 00:00:00: host prog: msg", With(Time(9, 1, 0, 0, 0), 13, "host", "prog", -1, "msg")},
      {"<13>September 1 00:00:00 host prog: msg", With(Time(9, 1, 0, 0, 0), 13, "host", "prog", -1, "msg")},
      {"<13>June 30 01:02:03 h p: m", With(Time(6, 30, 1, 2, 3), 13, "h", "p", -1, "m")},
      {"<13>Jan 31 00:00:00 h p: m", With(Time(1, 31, 0, 0, 0), 13, "h", "p", -1, "m")},
      {"<13>Jan 1 00:00:00.5 h p: m", [] {
         // No builder sets a fraction on a BSD time stamp, so a lambda adjusts the finished value:
         // ".5" is 500000000 nanoseconds.
         Want w = With(Time(1, 1, 0, 0, 0), 13, "h", "p", -1, "m");
         w.nanosecond = 500000000;
         return w;
       }()},
      {"<13>Jan\t1\t00:00:00\thost\tprog:\tm", With(Time(1, 1, 0, 0, 0), 13, "host", "prog", -1, "m")},
      // Priorities and sequence numbers.
      {"<99999>Jan 1 00:00:00 h p: m", With(Time(1, 1, 0, 0, 0), 99999, "h", "p", -1, "m")},
      {"<34>12: Oct 11 22:14:15 mymachine su: x",
       Seq(With(Time(10, 11, 22, 14, 15), 34, "mymachine", "su", -1, "x"), 12)},
      {"2020: Jan  1 00:00:00 h p: m", Seq(With(Time(1, 1, 0, 0, 0), -1, "h", "p", -1, "m"), 2020)},
      {"1: 2016-05-27T12:00:00Z host prog: seq iso",
       Seq(With(Iso(2016, 5, 27, 12, 0, 0, 0, 0), -1, "host", "prog", -1, "seq iso"), 1)},
      // Host names, programs and process ids that do not fit.
      {"Jan  1 00:00:00 my..host p: m", With(Time(1, 1, 0, 0, 0), -1, "", "", -1, "my..host p: m")},
      {"Jan  1 00:00:00 my--host p: m", With(Time(1, 1, 0, 0, 0), -1, "", "", -1, "my--host p: m")},
      {"Jan  1 00:00:00 my/host p: m", With(Time(1, 1, 0, 0, 0), -1, "", "", -1, "my/host p: m")},
      {"Jan  1 00:00:00 host_1.example-x:8 prog: m",
       With(Time(1, 1, 0, 0, 0), -1, "host_1.example-x:8", "prog", -1, "m")},
      {"Jan  1 00:00:00  host p: m", With(Time(1, 1, 0, 0, 0), -1, "", "", -1, " host p: m")},
      {"Jan  1 00:00:00 host [bad]: m", With(Time(1, 1, 0, 0, 0), -1, "host", "", -1, "[bad]: m")},
      {"Jan  1 00:00:00 host prog]x: m", With(Time(1, 1, 0, 0, 0), -1, "host", "", -1, "prog]x: m")},
      {"Jan  1 00:00:00 host prog[abc]: m", With(Time(1, 1, 0, 0, 0), -1, "host", "prog", -1, "[abc]: m")},
      {"Jan  1 00:00:00 host prog[12] trailing", With(Time(1, 1, 0, 0, 0), -1, "host", "prog", 12, "trailing")},
      {"Jan  1 00:00:00 host app[42]:nospace", With(Time(1, 1, 0, 0, 0), -1, "host", "app", 42, "nospace")},
      {"Jan  1 00:00:00 host a:b: m", With(Time(1, 1, 0, 0, 0), -1, "host", "a:b", -1, "m")},
      {"Jan  1 00:00:00 host prog:", With(Time(1, 1, 0, 0, 0), -1, "host", "", -1, "prog:")},
      {"Jan  1 00:00:00 host", With(Time(1, 1, 0, 0, 0), -1, "", "", -1, "host")},
      {"2016-05-27T12:00:00.123456+02:00 host prog: multi\n",
       With(Iso(2016, 5, 27, 12, 0, 0, 123456000, 7200), -1, "host", "prog", -1, "multi\n")},
      // Not syslog: no complete time stamp, or nothing after it.
      {"Jan 05 12:00:00 host prog: x", Invalid()},
      {"<13>Sept 1 00:00:00 host prog: msg", Invalid()},
      {"<13>jan 1 00:00:00 h p: m", Invalid()},
      {"<13>Jan 1 24:00:00 h p: m", Invalid()},
      {"<13>Jan 1 23:60:00 h p: m", Invalid()},
      {"<13>Jan 1 23:59:60 h p: m", Invalid()},
      {"<13>Jan 32 00:00:00 h p: m", Invalid()},
      {"<13>Jan  15 00:00:00 h p: m", Invalid()},
      {"<13>Jan 1 00:00:00. h p: m", Invalid()},
      {"<123456>Jan 1 00:00:00 h p: m", Invalid()},
      {"<>Jan 1 00:00:00 h p: m", Invalid()},
      {"<13Jan 1 00:00:00 h p: m", Invalid()},
      {"<13>2020-13-01T00:00:00Z h p: m", Invalid()},
      {"<13>2020-00-01T00:00:00Z h p: m", Invalid()},
      {"<13>2020-02-40T00:00:00Z h p: m", Invalid()},
      {"<13>2020-02-01X00:00:00Z h p: m", Invalid()},
      {"<13>2020-02-01T00:00:00+2 h p: m", Invalid()},
      {"Jan  1 00:00:00 host prog: ", Invalid()},
      {"Jan  1 00:00:00", Invalid()},
      {"Jan  1 00:00:00x host p: m", Invalid()},
      {"12345", Invalid()},
      {"", Invalid()},
      {"hello world", Invalid()},
      {std::string("\x00\xff\xfe<<>>\x01\x02", 9), Invalid()},
      {"<34>", Invalid()},
      {"<34>Oct", Invalid()},
      {"<34>Oct 11", Invalid()},
      {"<34>Oct 11 22:14", Invalid()},
  };
  for (const Case& c : cases) {
    // Adds the input line to each failure report, since the checks below are shared by all cases.
    SCOPED_TRACE(c.line);
    const Message m = Parse(c.line);
    const Want& w = c.want;
    // A wrong verdict ends the whole test, while the field checks below report and carry on.
    ASSERT_EQ(m.IsValid(), w.valid);
    if (!w.valid) continue;
    EXPECT_EQ(m.priority, w.priority);
    EXPECT_EQ(m.sequence, w.sequence);
    EXPECT_EQ(m.year, w.year);
    EXPECT_EQ(m.month, w.month);
    EXPECT_EQ(m.day, w.day);
    EXPECT_EQ(m.hour, w.hour);
    EXPECT_EQ(m.minute, w.minute);
    EXPECT_EQ(m.second, w.second);
    EXPECT_EQ(m.nanosecond, w.nanosecond);
    EXPECT_EQ(m.loc, w.loc);
    EXPECT_EQ(m.hostname, w.hostname);
    EXPECT_EQ(m.program, w.program);
    EXPECT_EQ(m.pid, w.pid);
    EXPECT_EQ(m.message, w.message);
  }
}

// Every prefix of real lines and random texts from the layout's own characters: the parser stays
// inside its input and a valid result has its time fields in range.
TEST(RFC3164Test, PrefixesAndRandomTextsStayInBounds) {
  // Together these lines lead through both time stamp forms, a sequence number, a full month name,
  // fractions, a zone, a colon after the time stamp and process ids, so that their prefixes end
  // inside each of these elements.
  const std::string lines[] = {
      "<34>Oct 11 22:14:15 mymachine su[123]: 'su root' failed",
      "<13>2020-05-07T14:03:22.123456789+02:00: host app[42]:x",
      "123: Jan  5 12:00:00 host prog: x",
      "<190>September 30 23:59:59.5 a.b-c_d:e p:q[9] m",
  };
  std::vector<std::string> texts;
  for (const auto& l : lines) {
    // The bound is inclusive, so both the empty text and the complete line are tried.
    for (size_t n = 0; n <= l.size(); ++n) texts.push_back(l.substr(0, n));
  }
  // Digits, separators and the letters of three month names give random texts a chance to get past
  // the first states, which arbitrary bytes would rarely do.
  const std::string alphabet = "<>0123456789:- .TtZz+[]JanOctSep\t\nhost";
  // A fixed start value makes each run produce the same texts, so a failure can be repeated. It
  // must not be zero, because the shift and xor steps below would then yield zero forever.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    // The comma operator runs the three steps from left to right, each using the result of the one
    // before.
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    // Lengths run from 0 to 47, so empty texts occur here too.
    const size_t len = x % 48;
    for (size_t j = 0; j < len; ++j) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      t.push_back(alphabet[x % alphabet.size()]);
    }
    texts.push_back(t);
  }
  // An empty view passes without a look at its address, because a field that was never set has a
  // null pointer. Any other view must start and end within the text.
  auto inside = [](std::string_view part, const std::string& whole) {
    return part.empty() || (part.data() >= whole.data() &&
                            part.data() + part.size() <= whole.data() + whole.size());
  };
  for (const std::string& t : texts) {
    // A copy without spare bytes behind it, so that reading past the end would be noticed.
    const std::string text(t.begin(), t.end());
    const Message m = Parse(text);
    // Checked for invalid results as well, since a stopped parse can still have set the host name
    // or program.
    ASSERT_TRUE(inside(m.message, text) && inside(m.hostname, text) && inside(m.program, text))
        << text;
    // The ranges below hold for complete time stamps; an invalid result may still carry -1 in some
    // fields.
    if (!m.IsValid()) continue;
    EXPECT_TRUE(m.month >= 1 && m.month <= 12) << text;
    EXPECT_TRUE(m.day >= 0 && m.day <= 39) << text;  // ISO days run from 00 to 39
    // Upper bounds are enough here, because IsValid has already ruled out -1, the one negative
    // value these fields can hold.
    EXPECT_TRUE(m.hour <= 23 && m.minute <= 59 && m.second <= 59) << text;
    // A fraction longer than nine digits must not push the value past this limit.
    EXPECT_TRUE(m.nanosecond >= 0 && m.nanosecond < 1000000000) << text;
    (void)m.Timestamp(2024);
  }
}

TEST(RFC3164Test, TimeStamps) {
  // With a zone: that offset.
  auto t = Parse("<13>2020-05-07T14:03:22.5+02:00 host app[42]: started").Timestamp(1999);
  // The line carries its own year, so the 1999 passed in has no effect.
  EXPECT_EQ(t.UTC().String(), "2020-05-07T12:03:22.500Z");
  EXPECT_EQ(t.OffsetSeconds(), 7200);

  // Without: the local zone of the agent, in the year given.
  const char* old = std::getenv("TZ");
  // A copy is needed because setenv may invalidate the string that getenv returned.
  std::string saved = old ? old : "";
  // A rule in POSIX form, so no zone database is needed. The sign is reversed there: CET-1 is one
  // hour east of UTC. Summer time runs from the last Sunday of March to the last Sunday of
  // October.
  setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
  // Makes the C library take up the new zone before the first conversion.
  tzset();
  auto winter = Parse("<34>Jan 11 22:14:15 mymachine su: x").Timestamp(2023);
  // Winter time is one hour ahead of UTC, so 22:14:15 becomes 21:14:15.
  EXPECT_EQ(winter.UTC().String(), "2023-01-11T21:14:15.000Z");
  auto summer = Parse("<34>Jul 11 22:14:15 mymachine su: x").Timestamp(2023);
  // The same clock time in July is two hours ahead, which shows that the offset depends on the
  // date and not just on the zone.
  EXPECT_EQ(summer.UTC().String(), "2023-07-11T20:14:15.000Z");
  // February 30 of a common year is March 2.
  auto normalised = Parse("Feb 30 10:00:00 h p: m").Timestamp(2023);
  // The offset is that of March 2, still winter time, so 10:00 local is 09:00 UTC.
  EXPECT_EQ(normalised.UTC().String(), "2023-03-02T09:00:00.000Z");
  // A variable that was unset is removed again instead of being set to an empty string, which
  // would count as a value.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  // Without this call the C library could keep the test's zone for whatever runs later in the same
  // process.
  tzset();
}

}  // namespace
}  // namespace kestrup::input::syslog
