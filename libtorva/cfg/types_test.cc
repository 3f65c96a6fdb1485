/*
 * Checks durations and byte sizes against tables of texts, with exact error messages, and then the
 * unpack hooks through a small settings record. Durations are tested in both directions, since
 * formatted text has to parse back to the same count. The record test covers one good document
 * first and then documents that each fail in one field.
 */
#include "libtorva/cfg/types.h"

#include <gtest/gtest.h>

#include "libtorva/cfg/config.h"

namespace torva::cfg {
namespace {

using std::chrono::nanoseconds;

TEST(DurationTest, ParseAndFormat) {
  // 2562047h is the largest whole number of hours that fits; one hour more exceeds
  // 9223372036854775807 nanoseconds.
  const std::pair<std::string, int64_t> cases[] = {
      {"0", 0},
      {"300ms", 300'000'000},
      {"1.5s", 1'500'000'000},
      {"1m30s", 90'000'000'000},
      {"-2h", -7'200'000'000'000},
      {"10us", 10'000},
      {"10\xC2\xB5s", 10'000},
      {"7ns", 7},
      {".5m", 30'000'000'000},
      {"2562047h", 2562047LL * 3600 * 1'000'000'000},
  };
  for (const auto& [text, nanos] : cases) {
    platform::Result<nanoseconds> d = ParseDuration(text);
    ASSERT_TRUE(d.ok()) << text << ": " << d.status().message();
    EXPECT_EQ(d->count(), nanos) << text;
    // The count has to survive the round trip even where the text changes: ".5m" is written back
    // as "30s".
    EXPECT_EQ(ParseDuration(FormatDuration(*d))->count(), nanos) << FormatDuration(*d);
  }
  const std::pair<std::string, std::string> errors[] = {
      {"", "invalid duration \"\""},
      {"s", "invalid duration \"s\""},
      {"10", "missing unit in duration \"10\""},
      {"1d", "unknown unit \"d\" in duration \"1d\""},
      {"3000000h", "invalid duration \"3000000h\""},  // beyond the 64-bit range
      {"1..5s", "missing unit in duration \"1..5s\""},
  };
  for (const auto& [text, want] : errors) {
    EXPECT_EQ(ParseDuration(text).status().message(), want) << text;
  }
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
  EXPECT_EQ(FormatDuration(std::chrono::seconds(90)), "1m30s");
  EXPECT_EQ(FormatDuration(std::chrono::hours(72)), "72h0m0s");
  EXPECT_EQ(FormatDuration(std::chrono::milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(std::chrono::microseconds(2500)), "2.5ms");
  EXPECT_EQ(FormatDuration(nanoseconds(-1500)), "-1.5\xC2\xB5s");
}

TEST(ByteSizeTest, Units) {
  // Decimal and binary units differ: "10MB" is 10000000 but "10MiB" is 10485760. A fraction is
  // scaled too, so "1.5 KiB" is 1.5 * 1024.
  const std::pair<std::string, uint64_t> cases[] = {
      {"4096", 4096},         {"10MiB", 10ULL << 20}, {"10MB", 10'000'000}, {"1.5 KiB", 1536},
      {"2gb", 2'000'000'000}, {"1k", 1000},           {"3 b", 3},           {"1Ti", 1ULL << 40},
  };
  for (const auto& [text, want] : cases) {
    platform::Result<ByteSize> b = ByteSize::Parse(text);
    ASSERT_TRUE(b.ok()) << text;
    EXPECT_EQ(b->bytes, want) << text;
  }
  // Covers a text without a number, an unknown prefix, a sign and a size beyond 64 bits.
  for (const char* bad : {"", "MB", "10XB", "-1MB", "99999999EiB"}) {
    EXPECT_EQ(ByteSize::Parse(bad).status().message(),
              std::string("invalid byte size '") + bad + "'");
  }
}

TEST(ValueTypesTest, UnpackHooks) {
  struct S {
    ByteSize size;
    FileMode mode;
    Regexp re;
    static void Describe(Record<S>& r) {
      r.Field("size", &S::size);
      r.Field("mode", &S::mode);
      r.Field("re", &S::re, "required");
    }
  };
  S s;
  // The quotes make the mode a text, whose digits FileMode::Unpack reads as octal.
  ASSERT_TRUE(NewConfigFrom("size: 2048\nmode: '0750'\nre: 'a+b'")->Unpack(&s).ok());
  EXPECT_EQ(s.size.bytes, 2048u);
  EXPECT_EQ(s.mode.mode, 0750u);
  EXPECT_TRUE(s.re.Match("xaab"));
  EXPECT_EQ(s.re.pattern(), "a+b");

  // "re" is required, so documents aimed at another field set it as well. The mode 070000 arrives
  // as an integer and is therefore reported in decimal, as 28672.
  const std::pair<std::string, std::string> errors[] = {
      {"mode: 0o8\nre: x", "invalid file mode '0o8' accessing 'mode'"},
      {"mode: 070000\nre: x", "invalid file mode '28672' accessing 'mode'"},
      {"size: -1\nre: x", "negative value accessing 'size'"},
      {"size: lots\nre: x", "invalid byte size 'lots' accessing 'size'"},
      {"re: '[z-a]'", "Failed to compile regular expression with '[z-a]' accessing 're'"},
      {"mode: 1.5\nre: x", "can not convert 'float' into 'file mode' accessing 'mode'"},
  };
  for (const auto& [doc, want] : errors) {
    // A fresh record for each document keeps values from an earlier one out of the result.
    S t;
    EXPECT_EQ(NewConfigFrom(doc)->Unpack(&t).message(), want) << doc;
  }
}

}  // namespace
}  // namespace torva::cfg
