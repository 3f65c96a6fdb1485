/*
 * Pins down the observable behaviour of Time: the JSON and plain text layouts, the strict JSON
 * reader, zone-blind comparison, nanosecond normalisation and the bytes fed to the hash. The
 * layout and reader tests walk tables of independent cases, so a new edge case is one more row.
 * Times are built from fixed numbers, never from the clock or the local zone, so the results do
 * not depend on when or where the tests run.
 */
#include "libtorva/common/time.h"

#include <gtest/gtest.h>

namespace torva::common {
namespace {

TEST(TimeJSON, FormsInUtcWithThreeTruncatedFractionDigits) {
  struct Case {
    Time t;
    std::string want_json, want_plain;
  };
  const Case cases[] = {
      {Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'000'000), "\"2020-06-01T08:05:09.120Z\"",
       "2020-06-01T08:05:09.120Z"},
      // Local 12:00:00.999999 two hours east of UTC: JSON converts, plain text does not.
      {Time::FromCivil(2021, 3, 4, 12, 0, 0, 999'999'000, 2 * 3600), "\"2021-03-04T10:00:00.999Z\"",
       "2021-03-04T12:00:00.999Z"},
      // Crossing midnight and a year backwards when converting.
      {Time::FromCivil(2021, 1, 1, 1, 30, 0, 0, 5 * 3600), "\"2020-12-31T20:30:00.000Z\"",
       "2021-01-01T01:30:00.000Z"},
      {Time(), "\"1970-01-01T00:00:00.000Z\"", "1970-01-01T00:00:00.000Z"},
      {Time::FromUnixNanos(-1), "\"1969-12-31T23:59:59.999Z\"", "1969-12-31T23:59:59.999Z"},
      {Time::FromCivil(2024, 2, 29, 23, 59, 59, 1'000'000), "\"2024-02-29T23:59:59.001Z\"",
       "2024-02-29T23:59:59.001Z"},
      {Time::FromCivil(9999, 12, 31, 23, 59, 59, 999'999'999), "\"9999-12-31T23:59:59.999Z\"",
       "9999-12-31T23:59:59.999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.ToJSON(), c.want_json);
    EXPECT_EQ(c.t.String(), c.want_plain);
  }
}

TEST(TimeJSON, ParseAcceptsOnlyTheQuotedLayout) {
  struct Case {
    std::string in;
    bool ok;
    std::string want_error_prefix;
  };
  // A lone quote is both the first and the last character, so looking at the two ends is not
  // enough: the length counts too. In the "parsing time" rows the quotes are fine and the layout
  // or a range fails; 2021, for example, is no leap year.
  const Case cases[] = {
      {"\"2020-06-01T08:05:09.120Z\"", true, ""},
      {"2020-06-01T08:05:09.120Z", false, "Not quoted"},
      {"\"2020-06-01T08:05:09.120Z", false, "Not quoted"},
      {"\"", false, "Not quoted"},
      {"", false, "Not quoted"},
      {"\"2020-06-01T08:05:09Z\"", false, "parsing time"},
      {"\"2020-06-01T08:05:09.1200Z\"", false, "parsing time"},
      {"\"2020-06-01T08:05:09.120+02:00\"", false, "parsing time"},
      {"\"2020-06-01 08:05:09.120Z\"", false, "parsing time"},
      {"\"2020-13-01T08:05:09.120Z\"", false, "parsing time"},
      {"\"2021-02-29T08:05:09.120Z\"", false, "parsing time"},
      {"\"2020-06-01T24:05:09.120Z\"", false, "parsing time"},
      {"\"2020-06-01T08:05:09.1a0Z\"", false, "parsing time"},
  };
  for (const auto& c : cases) {
    auto got = Time::ParseJSON(c.in);
    EXPECT_EQ(got.ok(), c.ok) << c.in;
    if (!c.ok) {
      EXPECT_EQ(got.status().message().rfind(c.want_error_prefix, 0), 0u) << c.in;
    }
  }
}

TEST(TimeJSON, RoundTripKeepsMilliseconds) {
  // The zone of +3600 is lost because JSON is written in UTC, and 123'456'789 ns is cut to 123 ms,
  // so only the second survives unchanged.
  Time t = Time::FromUnix(1'590'998'709, 123'456'789, 3600);
  auto back = Time::ParseJSON(t.ToJSON());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->UnixSeconds(), t.UnixSeconds());
  EXPECT_EQ(back->Nanos(), 123'000'000);
  EXPECT_EQ(back->OffsetSeconds(), 0);
}

TEST(TimeBasics, ComparisonIgnoresZoneAndNanosNormalise) {
  Time utc = Time::FromCivil(2020, 1, 1, 10, 0, 0);
  Time east = Time::FromCivil(2020, 1, 1, 12, 0, 0, 0, 7200);
  EXPECT_EQ(utc, east);
  EXPECT_LT(utc, Time::FromUnix(utc.UnixSeconds(), 1));
  // One nanosecond before second 10 borrows a whole second: 9 s plus 999'999'999 ns.
  Time n = Time::FromUnix(10, -1);
  EXPECT_EQ(n.UnixSeconds(), 9);
  EXPECT_EQ(n.Nanos(), 999'999'999);
  EXPECT_EQ(Time::FromUnixNanos(1'500'000'000).UnixNanos(), 1'500'000'000);
  EXPECT_EQ(Time::FromCivil(9999, 1, 1, 0, 0, 0).UnixNanos(), INT64_MAX);
}

TEST(TimeBasics, HashBytesAreSignedLittleEndianNanos) {
  using Bytes = std::array<uint8_t, 8>;
  EXPECT_EQ(Time::FromUnixNanos(0x0102030405060708).HashBytes(),
            (Bytes{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
  // In two's complement -2 is 0xFFFFFFFFFFFFFFFE, and its low byte FE comes first.
  EXPECT_EQ(Time::FromUnixNanos(-2).HashBytes(),
            (Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace torva::common
