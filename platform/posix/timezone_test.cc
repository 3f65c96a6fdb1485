#include "platform/timezone.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

namespace platform {
namespace {

// Sets TZ for one test and puts the old value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = ::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LocalZoneTest, FollowsTheZoneSetting) {
  const auto now = std::chrono::system_clock::now();
  {
    ScopedTz tz("IST-5:30");  // POSIX form: five and a half hours east of UTC
    LocalZone z = LocalZoneAt(now);
    EXPECT_EQ(z.offset_seconds, 5 * 3600 + 30 * 60);
    EXPECT_EQ(z.abbreviation, "IST");
  }
  {
    ScopedTz tz("ABC+3");  // three hours west
    LocalZone z = LocalZoneAt(now);
    EXPECT_EQ(z.offset_seconds, -3 * 3600);
    EXPECT_EQ(z.abbreviation, "ABC");
  }
  {
    ScopedTz tz("UTC0");
    LocalZone z = LocalZoneAt(now);
    EXPECT_EQ(z.offset_seconds, 0);
    EXPECT_EQ(z.abbreviation, "UTC");
  }
}

}  // namespace
}  // namespace platform
