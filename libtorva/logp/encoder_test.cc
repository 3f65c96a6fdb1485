/*
 * Compares encoder output with complete expected lines, and checks the parsing and printing of
 * levels. FormatTime depends on the process time zone, so the fixture sets TZ before each of its
 * tests and the expected strings assume that zone. A shared fixed instant, kTime, makes the
 * timestamps predictable.
 */
#include "libtorva/logp/encoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <vector>

#include "libtorva/logp/level.h"

namespace torva::logp {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// 2020-05-07T12:03:22.517Z
const system_clock::time_point kTime = system_clock::from_time_t(1588853002) + milliseconds(517);

class EncoderTest : public ::testing::Test {
 protected:
  // tzset makes the C library read the changed TZ; localtime_r alone is not required to do so.
  void SetZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  // POSIX zone strings count hours west of Greenwich as positive, so XST-2 lies two hours east and
  // prints as +0200.
  void SetUp() override { SetZone("XST-2"); }
  // Leaves UTC behind instead of the zone that was set before the test, so later tests in this
  // process start from UTC.
  void TearDown() override { SetZone("UTC"); }
};

TEST_F(EncoderTest, TimeIsLocalWithMillisecondsAndNumericZone) {
  struct Case {
    const char* tz;
    system_clock::time_point t;
    std::string want;
  };
  // The zone rows cover a zero, a positive and a negative offset, the last with a half hour: 12:03
  // less 3:30 is 08:33. Adding 483 ms to 517 ms carries into the next second, and one millisecond
  // before the epoch checks rounding down for negative times.
  const Case cases[] = {
      {"UTC", kTime, "2020-05-07T12:03:22.517Z"},
      {"XST-2", kTime, "2020-05-07T14:03:22.517+0200"},
      {"XST+3:30", kTime, "2020-05-07T08:33:22.517-0330"},
      {"UTC", kTime + milliseconds(483), "2020-05-07T12:03:23.000Z"},
      {"UTC", system_clock::from_time_t(0) - milliseconds(1), "1969-12-31T23:59:59.999Z"},
  };
  for (const Case& c : cases) {
    SetZone(c.tz);
    EXPECT_EQ(FormatTime(c.t), c.want) << c.tz;
  }
}

// Three shapes: a deeper path that is cut, one with exactly two components, and a bare file name;
// the last two come back unchanged.
TEST_F(EncoderTest, CallerPathKeepsDirectoryAndFile) {
  EXPECT_EQ(CallerPath("/work/main/libtorva/logp/logger.cc"), "logp/logger.cc");
  EXPECT_EQ(CallerPath("logp/logger.cc"), "logp/logger.cc");
  EXPECT_EQ(CallerPath("logger.cc"), "logger.cc");
}

TEST_F(EncoderTest, Layouts) {
  // Entry holds only views of these vectors, so they must outlive each Encode call below. The 1500
  // ms wait is stored as 1500000000 nanoseconds.
  std::vector<Field> context{Field("input_id", "abc")};
  std::vector<Field> fields{Field("offset", 42), Field("wait", std::chrono::milliseconds(1500)),
                            ErrorField(platform::Status::Error("file gone"))};
  Entry full{.time = kTime,
             .severity = Severity::kWarn,
             .logger = "registrar",
             .caller_file = "registrar/registrar.cc",
             .caller_line = 87,
             .message = "Writing registry",
             .context = context,
             .fields = fields};
  Entry bare{.time = kTime, .severity = Severity::kInfo, .message = "Home path: [/opt]"};
  struct Case {
    const Entry* entry;
    Layout layout;
    std::string want;
  };
  // The full record shows context fields ahead of record fields, and an error written as a string
  // or, with ucx, as an object. The bare record shows that an empty logger and caller leave no gap
  // or key, and that ucx text still ends with the version object.
  const Case cases[] = {
      {&full,
       {},
       "2020-05-07T14:03:22.517+0200\tWARN\t[registrar]\tregistrar/registrar.cc:87\tWriting "
       "registry\t{\"input_id\":\"abc\",\"offset\":42,\"wait\":1500000000,\"error\":\"file "
       "gone\"}\n"},
      {&bare, {}, "2020-05-07T14:03:22.517+0200\tINFO\tHome path: [/opt]\n"},
      {&full,
       {.json = true},
       "{\"level\":\"warn\",\"timestamp\":\"2020-05-07T14:03:22.517+0200\",\"logger\":"
       "\"registrar\",\"caller\":\"registrar/registrar.cc:87\",\"message\":\"Writing registry\","
       "\"input_id\":\"abc\",\"offset\":42,\"wait\":1500000000,\"error\":\"file gone\"}\n"},
      {&bare,
       {.json = true},
       "{\"level\":\"info\",\"timestamp\":\"2020-05-07T14:03:22.517+0200\",\"message\":\"Home "
       "path: [/opt]\"}\n"},
      {&full,
       {.json = true, .ucx = true},
       "{\"log.level\":\"warn\",\"@timestamp\":\"2020-05-07T14:03:22.517+0200\",\"log.logger\":"
       "\"registrar\",\"log.origin\":{\"file.name\":\"registrar/registrar.cc\",\"file.line\":87},"
       "\"message\":\"Writing registry\",\"ucx.version\":\"1.5.0\",\"input_id\":\"abc\","
       "\"offset\":42,\"wait\":1500000000,\"error\":{\"message\":\"file gone\"}}\n"},
      {&bare,
       {.ucx = true},
       "2020-05-07T14:03:22.517+0200\tINFO\tHome path: [/opt]\t{\"ucx.version\":\"1.5.0\"}\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(*c.entry, c.layout), c.want);
  }
}

TEST_F(EncoderTest, InvalidUtf8DoesNotFailTheRecord) {
  // The byte 0xff cannot occur in UTF-8. The encoder replaces it with U+FFFD, whose UTF-8 bytes
  // are ef bf bd, and the rest of the value survives.
  std::vector<Field> fields{Field("path", std::string("bad\xff name"))};
  Entry e{.time = kTime, .message = "msg \xfe", .fields = fields};
  for (Layout layout : {Layout{}, Layout{.json = true}}) {
    std::string line = Encode(e, layout);
    EXPECT_NE(line.find("bad\xef\xbf\xbd name"), std::string::npos) << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

TEST(LevelTest, ParseAndPrint) {
  struct Case {
    std::string text;
    Level level;
  };
  const Case cases[] = {{"debug", Level::kDebug},
                        {"INFO", Level::kInfo},
                        {"Warning", Level::kWarning},
                        {"error", Level::kError},
                        {"CRITICAL", Level::kCritical}};
  for (const Case& c : cases) {
    auto l = ParseLevel(c.text);
    ASSERT_TRUE(l.ok()) << c.text;
    EXPECT_EQ(*l, c.level);
  }
  // "warn" and "fatal" are severity names, not level names, so they are rejected just like the
  // empty string.
  for (std::string_view bad : {"warn", "", "fatal"}) {
    auto l = ParseLevel(bad);
    ASSERT_FALSE(l.ok());
    EXPECT_EQ(l.status().message(), "invalid level '" + std::string(bad) + "'");
  }
  EXPECT_EQ(LevelText(Level::kWarning), "warning");
  // 7 fits the enum's int8_t but names no level, so it reaches the numeric fallback.
  EXPECT_EQ(LevelText(static_cast<Level>(7)), "Level(7)");
}

}  // namespace
}  // namespace torva::logp
