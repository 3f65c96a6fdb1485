/*
 * Checks the version text and the build-time formatting, including inputs that must fall back to
 * "unknown".
 */
#include "libtorva/version/version.h"

#include <gtest/gtest.h>

namespace torva::version {
namespace {

TEST(VersionTest, DefaultVersionIsTheReleaseWithoutQualifier) {
  // These expectations hold for a build that defines none of the version macros, so the defaults
  // apply.
  EXPECT_EQ(GetDefaultVersion(), "7.8.0");
  EXPECT_EQ(Commit(), "unknown");
  EXPECT_EQ(BuildTime(), "unknown");
}

TEST(VersionTest, FormatBuildTime) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"unknown", "unknown"},
      {"", "unknown"},
      {"2020-06-01T12:30:05Z", "2020-06-01 12:30:05 +0000 UTC"},
      {"2020-06-01T12:30:05.250Z", "2020-06-01 12:30:05.25 +0000 UTC"},
      {"2020-06-01T12:30:05+02:00", "2020-06-01 12:30:05 +0200 +0200"},
      {"2020-06-01T12:30:05-07:30", "2020-06-01 12:30:05 -0730 -0730"},
      {"0001-01-01T00:00:00Z", "unknown"},  // the zero time
      {"2020-13-01T12:30:05Z", "unknown"},
      {"2020-06-01 12:30:05Z", "unknown"},
      {"2020-06-01T12:30:05", "unknown"},
      {"2020-06-01T12:30:05Zjunk", "unknown"},
  };
  // The input is printed on failure, since one loop runs all the cases.
  for (const auto& c : cases) EXPECT_EQ(FormatBuildTime(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace torva::version
