/*
 * Checks DateFormat from pattern to text through tables of cases. One test compiles patterns and
 * compares the formatted result, one checks that Append keeps text already in the output, and one
 * compares the messages of refused patterns. The cases share one instant where that is enough and
 * use their own where the hour, zone or calendar matters.
 */
#include "libtorva/common/fmtstr/date_format.h"

#include <gtest/gtest.h>

namespace torva::common::fmtstr {
namespace {

// 2020-06-01 was a Monday in a leap year.
const Time kJune1 = Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'456'789);

TEST(DateFormatTest, FormatsEveryField) {
  struct Case {
    Time t;
    const char* pattern;
    const char* want;
  };
  // Several dates sit on an edge. 2019-12-30 is a Monday whose Thursday is 2020-01-02, so it is in
  // week 1 of 2020. Day 60 of 2021 is March 1 (31 + 28 + 1), and the 1969 instant has a negative
  // day count.
  const Case cases[] = {
      {kJune1, "yyyy.MM.dd", "2020.06.01"},
      {kJune1, "EEE, d MMM yy", "Mon, 1 Jun 20"},
      {kJune1, "HH:mm:ss.SSS z", "08:05:09.120 +00:00"},
      {kJune1, "'T'HH", "T08"},
      {kJune1, "EEEE MMMM E EE", "Monday June Mon Mon"},
      {kJune1, "y yy yyy yyyyy Y", "2020 20 2020 02020 2020"},
      {kJune1, "M MM D DDDD d dd e ee", "6 06 153 0153 1 01 1 01"},
      {kJune1, "H:m:s HH:mm:ss", "8:5:9 08:05:09"},
      {kJune1, "a h hh K k kk", "AM 8 08 8 8 08"},
      {kJune1, "S SS SSS SSSSS", "1 12 120 12000"},
      // Quotes: '' is one quote, inside quoted text too; other characters are literal.
      {kJune1, "''yyyy'' 'it''s' -/,", "'2020' it's -/,"},
      {kJune1, "yyyy\xe5\xb9\xb4", "2020\xe5\xb9\xb4"},
      {Time::FromCivil(2020, 6, 1, 0, 30, 0), "a h K k H", "AM 12 0 24 0"},
      {Time::FromCivil(2020, 6, 1, 12, 0, 0), "a h K k", "PM 12 0 12"},
      {Time::FromCivil(2020, 6, 1, 23, 0, 0), "a h K k", "PM 11 11 23"},
      // The wall clock and offset of the instant's own zone.
      {Time::FromCivil(2020, 6, 1, 8, 5, 9, 0, -(5 * 3600 + 30 * 60)), "dd HH:mm z",
       "01 08:05 -05:30"},
      {Time::FromCivil(2020, 6, 1, 8, 5, 9, 0, 2 * 3600), "HH z", "08 +02:00"},
      // ISO weeks belong to the year of their Thursday.
      {Time::FromCivil(2021, 1, 1, 0, 0, 0), "xxxx-'W'ww e", "2020-W53 5"},
      {Time::FromCivil(2019, 12, 30, 0, 0, 0), "xxxx-'W'w", "2020-W1"},
      {Time::FromCivil(2020, 12, 31, 0, 0, 0), "D", "366"},
      {Time::FromCivil(2021, 3, 1, 0, 0, 0), "D", "60"},
      {Time::FromCivil(1969, 12, 31, 23, 59, 59, 999'000'000), "yyyy-MM-dd HH:mm:ss.SSS e",
       "1969-12-31 23:59:59.999 3"},
      {Time::FromCivil(-5, 3, 1, 0, 0, 0), "yyyy yy y", "-0005 95 -5"},
      {kJune1, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto f = DateFormat::Compile(c.pattern);
    // Stops the test here on an error, since the next line reads the compiled format.
    ASSERT_TRUE(f.ok()) << f.status().message();
    EXPECT_EQ(f->Format(c.t), c.want);
  }
}

TEST(DateFormatTest, AppendsToWhatIsThere) {
  auto f = DateFormat::Compile("yyyy");
  ASSERT_TRUE(f.ok());
  std::string out = "logs-";
  f->Append(kJune1, &out);
  EXPECT_EQ(out, "logs-2020");
}

TEST(DateFormatTest, RefusesUnknownLettersAndOpenQuotes) {
  struct Case {
    const char* pattern;
    const char* error;
  };
  // The doubled quote in the last pattern is a quote character within the quoted text, so it does
  // not close it and the end is reached with the quote open.
  const Case cases[] = {
      {"yyyy-Q", "unsupport format 'Q'"},
      {"b", "unsupport format 'b'"},
      {"'abc", "missing closing '"},
      {"yyyy 'it''s", "missing closing '"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto f = DateFormat::Compile(c.pattern);
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.status().message(), c.error);
  }
}

}  // namespace
}  // namespace torva::common::fmtstr
