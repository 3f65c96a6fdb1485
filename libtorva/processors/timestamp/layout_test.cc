/*
 * Checks how compiled layouts read time text and how zone settings become offsets. Tables of
 * layout, value and expected UTC instant go through one helper, which compiles the layout,
 * resolves the zone and compares seconds, nanoseconds and offset. Failing inputs have their own
 * table, which fixes the exact message rebuilt from the failure record and the value. Zone
 * resolution is tested directly through wall-clock arithmetic, and the machine zone by changing TZ
 * around one call.
 */
#include "libtorva/processors/timestamp/layout.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace torva::processors::timestamp {
namespace {

using common::Time;

// A name that does not resolve is reported without ending the test: the default Zone, which is
// UTC, stands in, so the case still runs and may report a wrong instant as well.
Zone ZoneOf(const std::string& name) {
  auto z = Zone::Resolve(name);
  EXPECT_TRUE(z.ok()) << name << ": " << z.status().message();
  return z.ok() ? *z : Zone();
}

// Offset 0 gives the year in UTC, which matches cases that leave `zone` at its default.
int64_t CurrentYear() { return YearOfUnix(Time::Now().UnixSeconds(), 0); }

// One expected success. `want` stays a UTC instant even when `zone` or the value's own offset
// differs.
struct Case {
  std::string layout, value;
  Time want;  // UTC
  std::string zone = "UTC";
};

// The ASSERT returns from this helper, so the first value that does not parse skips the rest of
// its table, while a wrong instant is reported and the loop goes on.
void ExpectParses(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    Layout l = Layout::Compile(c.layout);
    Time got;
    ParseFailure f;
    ASSERT_TRUE(l.Parse(c.value, ZoneOf(c.zone), &got, &f))
        << c.layout << " on [" << c.value << "]: " << l.FailureText(c.value, f);
    EXPECT_EQ(got.UnixSeconds(), c.want.UnixSeconds())
        << c.layout << " on [" << c.value << "] in " << c.zone << ": got " << got.ToJSON()
        << ", want " << c.want.ToJSON();
    EXPECT_EQ(got.Nanos(), c.want.Nanos()) << c.layout << " on [" << c.value << "]";
    // Comparing seconds alone would not notice a result that kept the value's offset, so the
    // offset is checked too.
    EXPECT_EQ(got.OffsetSeconds(), 0);
  }
}

Time UTC(int y, int mo, int d, int h, int mi, int s, int32_t ns = 0) {
  return Time::FromCivil(y, mo, d, h, mi, s, ns, 0);
}

// Some rows pin rules that are easy to break: year 69 reads as 1969 but 68 as 2068, 12 am is hour
// 0 and 12 pm hour 12, and `_2006` is an underscore and a year, not a padded day. Day 153 of 2020
// is June 1 because the first five months of that leap year have 31 + 29 + 31 + 30 + 31 = 152
// days. Offsets are subtracted: 08:05:09 at +02:00 is 06:05:09 UTC.
TEST(LayoutTest, ElementsOfTheReferenceInstant) {
  ExpectParses({
      {"2006-01-02T15:04:05Z07:00", "2020-06-01T08:05:09Z", UTC(2020, 6, 1, 8, 5, 9)},
      {"2006-01-02T15:04:05Z07:00", "2020-06-01T08:05:09+02:00", UTC(2020, 6, 1, 6, 5, 9)},
      {"2006-01-02T15:04:05.000Z07:00", "2020-06-01T08:05:09.123-01:30",
       UTC(2020, 6, 1, 9, 35, 9, 123'000'000)},
      {"02/Jan/2006:15:04:05 -0700", "01/Jun/2020:08:05:09 +0200", UTC(2020, 6, 1, 6, 5, 9)},
      {"02/Jan/2006:15:04:05 -0700", "01/JUN/2020:08:05:09 -0000", UTC(2020, 6, 1, 8, 5, 9)},
      {"Monday, January 2, 2006 3:04:05 PM", "Sunday, June 1, 2020 8:05:09 PM",
       UTC(2020, 6, 1, 20, 5, 9)},
      {"Jan 2 2006 03:04:05pm", "Jun 1 2020 12:05:09am", UTC(2020, 6, 1, 0, 5, 9)},
      {"Jan 2 2006 03:04:05PM", "Jun 1 2020 12:05:09PM", UTC(2020, 6, 1, 12, 5, 9)},
      {"1/2/06 15:4:5", "6/1/20 8:5:9", UTC(2020, 6, 1, 8, 5, 9)},
      {"1/2/06 15:4:5", "12/31/69 23:59:59", UTC(1969, 12, 31, 23, 59, 59)},
      {"06-01-02", "68-01-02", UTC(2068, 1, 2, 0, 0, 0)},
      {"2006.002", "2020.153", UTC(2020, 6, 1, 0, 0, 0)},
      {"2006.002", "2021.365", UTC(2021, 12, 31, 0, 0, 0)},
      {"2006-01-02 002", "2020-06-01 153", UTC(2020, 6, 1, 0, 0, 0)},
      {"Mon Jan _2 15:04:05 2006", "Mon Jun  1 08:05:09 2020", UTC(2020, 6, 1, 8, 5, 9)},
      {"Mon Jan _2 15:04:05 2006", "Mon Jun 11 08:05:09 2020", UTC(2020, 6, 11, 8, 5, 9)},
      {"_2006", "_2020", UTC(2020, 1, 1, 0, 0, 0)},
      {"2006-01-02 -07", "2020-06-01 +05", UTC(2020, 5, 31, 19, 0, 0)},
      {"2006-01-02 -07:00:00", "2020-06-01 -00:30:15", UTC(2020, 6, 1, 0, 30, 15)},
      {"2006-01-02 Z0700", "2020-06-01 Z", UTC(2020, 6, 1, 0, 0, 0)},
      {"2006-01-02 Z0700", "2020-06-01 +0530", UTC(2020, 5, 31, 18, 30, 0)},
      {"2006-01-02 Z07", "2020-06-01 -02", UTC(2020, 6, 1, 2, 0, 0)},
  });
}

// Nines make the fraction optional and of free length: `.999` takes both `09` and `09.5`, the
// latter as 500'000'000 ns. In `05.0009` a further digit follows the zeros, so they match as plain
// characters and the result has no nanoseconds.
TEST(LayoutTest, Fractions) {
  ExpectParses({
      {"2006 15:04:05.000", "2020 08:05:09.123", UTC(2020, 1, 1, 8, 5, 9, 123'000'000)},
      {"2006 15:04:05,000000", "2020 08:05:09,123456", UTC(2020, 1, 1, 8, 5, 9, 123'456'000)},
      // A layout's separator does not bind the value's.
      {"2006 15:04:05.000", "2020 08:05:09,120", UTC(2020, 1, 1, 8, 5, 9, 120'000'000)},
      {"2006 15:04:05.999", "2020 08:05:09", UTC(2020, 1, 1, 8, 5, 9)},
      {"2006 15:04:05.999", "2020 08:05:09.5", UTC(2020, 1, 1, 8, 5, 9, 500'000'000)},
      {"2006 15:04:05.999999999Z", "2020 08:05:09.123456789Z",
       UTC(2020, 1, 1, 8, 5, 9, 123'456'789)},
      // A run inside a longer number is literal text.
      {"2006 05.0009", "2020 09.0009", UTC(2020, 1, 1, 0, 0, 9)},
  });
}

// The parser fills the year in from the clock, so the expected instants are built at run time.
TEST(LayoutTest, MissingYearIsTheCurrentYear) {
  const int64_t year = CurrentYear();
  const int y = static_cast<int>(year);
  // In a common year February 29 is expected to roll over to March 1, unlike a value that names
  // its year, such as 2021-02-29 in Failures, which is refused.
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  ExpectParses({
      {"Jan _2 15:04:05", "Jun  1 08:05:09", UTC(y, 6, 1, 8, 5, 9)},
      {"01-02 15:04", "02-29 10:00", leap ? UTC(y, 2, 29, 10, 0, 0) : UTC(y, 3, 1, 10, 0, 0)},
      {"01-02 15:04 -0700", "06-01 10:00 +0100", UTC(y, 6, 1, 9, 0, 0)},
  });
}

// A named zone picks its offset by date, so Berlin noon is 10:00 UTC in June and 11:00 in January.
// New York skips 02:30 on 2020-03-08, which is read at the winter offset of -5 hours as 07:30 UTC;
// 01:30 on 2020-11-01 occurs twice and is read at the summer offset of -4 hours as 05:30 UTC.
TEST(LayoutTest, Zones) {
  ExpectParses({
      {"2006-01-02 15:04:05", "2020-06-01 12:00:00", UTC(2020, 6, 1, 10, 0, 0), "+0200"},
      {"2006-01-02 15:04:05", "2020-06-01 12:00:00", UTC(2020, 6, 1, 19, 0, 0), "-07:00"},
      {"2006-01-02 15:04:05", "2020-06-01 12:00:00", UTC(2020, 6, 1, 10, 0, 0), "Europe/Berlin"},
      {"2006-01-02 15:04:05", "2020-01-01 12:00:00", UTC(2020, 1, 1, 11, 0, 0), "Europe/Berlin"},
      // A value's own offset wins over the configured zone.
      {"2006-01-02 15:04:05 -0700", "2020-06-01 12:00:00 +0000", UTC(2020, 6, 1, 12, 0, 0),
       "Europe/Berlin"},
      // A skipped wall clock and a repeated one take the offset in force before the change.
      {"2006-01-02 15:04:05", "2020-03-08 02:30:00", UTC(2020, 3, 8, 7, 30, 0), "America/New_York"},
      {"2006-01-02 15:04:05", "2020-11-01 01:30:00", UTC(2020, 11, 1, 5, 30, 0),
       "America/New_York"},
      // Abbreviations: the zone's own, UTC and GMT forms, and unknown ones read as UTC.
      {"2006-01-02 15:04 MST", "2020-06-01 12:00 EDT", UTC(2020, 6, 1, 16, 0, 0),
       "America/New_York"},
      {"2006-01-02 15:04 MST", "2020-01-01 12:00 EST", UTC(2020, 1, 1, 17, 0, 0),
       "America/New_York"},
      {"2006-01-02 15:04 MST", "2020-06-01 12:00 UTC", UTC(2020, 6, 1, 12, 0, 0),
       "America/New_York"},
      {"2006-01-02 15:04 MST", "2020-06-01 12:00 GMT+3", UTC(2020, 6, 1, 9, 0, 0)},
      {"2006-01-02 15:04 MST", "2020-06-01 12:00 -03", UTC(2020, 6, 1, 15, 0, 0)},
      {"2006-01-02 15:04 MST", "2020-06-01 12:00 CEST", UTC(2020, 6, 1, 12, 0, 0)},
      {"2006-01-02 15:04 MST", "2020-06-01 12:00 CEST", UTC(2020, 6, 1, 10, 0, 0), "Europe/Paris"},
  });
}

// Messages come in two shapes. Text that does not fit an element gives `failed using layout` with
// the unread rest of the value; text that fits but is out of range, contradictory or followed by
// more gives `parsing time`. Day 153 of 2020 is June 1, so it contradicts month 05.
TEST(LayoutTest, Failures) {
  const std::pair<std::string, std::string> cases[] = {
      {"2006-01-02|20-06-01", "failed using layout [2006-01-02] cannot parse [20-06-01] as [2006]"},
      {"2006-01-02 15:04|2020-06-01T08:05",
       "failed using layout [2006-01-02 15:04] cannot parse [T08:05] as [ ]"},
      {"Jan 2|Jux 1", "failed using layout [Jan 2] cannot parse [Jux 1] as [Jan]"},
      {"01/02|1/02", "failed using layout [01/02] cannot parse [1/02] as [01]"},
      {"15:04:05.000|08:05:09.12",
       "failed using layout [15:04:05.000] cannot parse [.12] as [.000]"},
      {"15:04:05|08:05:09.5", "parsing time \"08:05:09.5\" as [15:04:05]: extra text: \".5\""},
      {"2006-01-02|2020-13-01", "parsing time \"2020-13-01\" as [2006-01-02]: month out of range"},
      {"2006-01-02|2021-02-29", "parsing time \"2021-02-29\" as [2006-01-02]: day out of range"},
      {"2006-01-02|2020-06-00", "parsing time \"2020-06-00\" as [2006-01-02]: day out of range"},
      {"15:04|24:00", "parsing time \"24:00\" as [15:04]: hour out of range"},
      {"03:04 PM|13:00 PM", "parsing time \"13:00 PM\" as [03:04 PM]: hour out of range"},
      {"15:04:05|10:60:00", "parsing time \"10:60:00\" as [15:04:05]: minute out of range"},
      {"15:04:05|10:00:60", "parsing time \"10:00:60\" as [15:04:05]: second out of range"},
      {"2006 002|2021 366", "parsing time \"2021 366\" as [2006 002]: day-of-year out of range"},
      {"2006-01 002|2020-05 153",
       "parsing time \"2020-05 153\" as [2006-01 002]: day-of-year does not match month"},
      {"15:04 -0700|10:00 +2500",
       "parsing time \"10:00 +2500\" as [15:04 -0700]: time zone offset out of range"},
      {"15:04 -0700|10:00 Z", "failed using layout [15:04 -0700] cannot parse [Z] as [-0700]"},
      {"15:04 MST|10:00 pst", "failed using layout [15:04 MST] cannot parse [pst] as [MST]"},
      {"3:04 PM|3:04 pm", "failed using layout [3:04 PM] cannot parse [pm] as [PM]"},
  };
  for (const auto& [input, want] : cases) {
    // The split is at the first `|`, so a layout in this table cannot contain that character.
    const size_t bar = input.find('|');
    const std::string layout = input.substr(0, bar), value = input.substr(bar + 1);
    Layout l = Layout::Compile(layout);
    Time got;
    ParseFailure f;
    ASSERT_FALSE(l.Parse(value, Zone(), &got, &f)) << layout << " on [" << value << "]";
    EXPECT_EQ(l.FailureText(value, f), want) << layout << " on [" << value << "]";
  }
}

TEST(LayoutTest, ResolvesZones) {
  struct ZoneCase {
    std::string text;
    bool fixed;
    int64_t offset_at_noon_june;  // seconds east of UTC on 2020-06-01 12:00
  };
  const ZoneCase cases[] = {
      {"", true, 0},
      {"UTC", true, 0},
      {"+0200", true, 7200},
      {"-07", true, -7 * 3600},
      {"-07:30", true, -27000},
      {"Asia/Kolkata", false, 19800},
      {"America/Los_Angeles", false, -7 * 3600},
  };
  for (const ZoneCase& c : cases) {
    auto z = Zone::Resolve(c.text);
    ASSERT_TRUE(z.ok()) << c.text << ": " << z.status().message();
    EXPECT_EQ(z->is_fixed(), c.fixed) << c.text;
    WallClock noon{2020, 6, 1, 12, 0, 0};
    // Reading noon as UTC and subtracting the true instant leaves the zone's offset: at +0200 noon
    // is 10:00 UTC, so the difference is 7200.
    EXPECT_EQ(UnixOfWallClock(noon) - z->ToUnix(noon), c.offset_at_noon_june) << c.text;
  }
  EXPECT_EQ(Zone::Resolve("").value().name(), "UTC");
  EXPECT_EQ(Zone::Resolve("+0200").value().name(), "+0200");
  // These fail at different stages yet give the same message. `+2`, `+02:` and `+0260` are refused
  // as offsets and then as names; a leading slash, a `..` or empty component, a colon or a space
  // fails the name check; `Mars/Base` has a valid form but no entry in the zone database.
  for (const char* bad : {"Mars/Base", "../../etc/passwd", "/etc/localtime", "Europe//Berlin",
                          "file:/etc/localtime", "+2", "+02:", "+0260", "Europe/Berlin "}) {
    auto z = Zone::Resolve(bad);
    ASSERT_FALSE(z.ok()) << bad;
    EXPECT_EQ(z.status().message(),
              std::string("failed to load timezone: unknown location ") + bad);
  }
}

TEST(LayoutTest, LocalIsTheMachineZone) {
  const char* old = std::getenv("TZ");
  // Copied because setenv may invalidate the text getenv returned; afterwards `old` only tells an
  // unset TZ from an empty one.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "Asia/Tokyo", 1);
  auto z = Zone::Resolve("Local");
  // TZ is put back before the first ASSERT, since a failed one returns at once and would leave
  // Tokyo set for later tests in this process.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  ASSERT_TRUE(z.ok()) << z.status().message();
  EXPECT_EQ(z->name(), "Local");
  WallClock noon{2020, 6, 1, 12, 0, 0};
  EXPECT_EQ(UnixOfWallClock(noon) - z->ToUnix(noon), 9 * 3600);
}

}  // namespace
}  // namespace torva::processors::timestamp
