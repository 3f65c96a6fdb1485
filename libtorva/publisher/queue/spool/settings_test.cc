/*
 * Tests the settings by unpacking small YAML sections, so that field names, defaults and Validate
 * are exercised together. Check returns the message of the unpacking, and the table of cases looks
 * for the expected text in it. The last test calls the helper functions directly.
 */
#include "libtorva/publisher/queue/spool/settings.h"

#include <gtest/gtest.h>

#include <string>

namespace torva::publisher::queue::spool {
namespace {

// The messages of unpacking `yaml` as the `queue.spool` section ("" when it is valid).
std::string Check(const std::string& yaml) {
  auto c = cfg::NewConfigFrom(yaml);
  EXPECT_TRUE(c.ok()) << c.status().message();
  Settings s;
  return c->Unpack(&s).message();
}

TEST(SettingsTest, DefaultsAreThoseOfTheSection) {
  Settings s;
  ASSERT_TRUE(cfg::NewConfigFrom("{}")->Unpack(&s).ok());
  EXPECT_EQ(s.file_path, "");
  EXPECT_EQ(s.file_permissions.mode, 0600u);
  // 100 << 20 bytes, that is 100 MiB.
  EXPECT_EQ(s.file_size.bytes, 104857600u);
  EXPECT_EQ(s.file_page_size.bytes, 4096u);
  EXPECT_TRUE(s.file_prealloc);
  EXPECT_EQ(s.write_buffer_size.bytes, 1048576u);
  EXPECT_EQ(s.write_flush_timeout, std::chrono::seconds(1));
  EXPECT_EQ(s.write_flush_events, 16384);
  EXPECT_EQ(ParseCodec(s.write_codec).value(), Codec::kCBOR);
  EXPECT_EQ(s.read_flush_timeout, std::chrono::nanoseconds::zero());
}

// Fields that a case leaves out keep their defaults: 512KiB breaks just the size rule, as it is
// still above the default page size of 4096. The case with 2GiB pages raises the file to 4GiB so
// that the page stays smaller than the file.
TEST(SettingsTest, EveryBrokenRuleIsReportedTogether) {
  struct Case {
    std::string yaml;
    std::string contains;  // empty: valid
  } cases[] = {
      {"file.size: 1MiB\nfile.page_size: 4KiB", ""},
      {"file.size: 512KiB", "max size must be larger 1MiB"},
      {"file.size: 4MiB\nfile.page_size: 4MiB",
       "page_size (4194304) must be less then size (4194304)"},
      {"file.page_size: 256", "page_size (256) must be at least 512"},
      {"file.size: 4GiB\nfile.page_size: 2GiB", "page_size (2147483648) must be at most 1GiB"},
      {"file.permissions: 0400", "file must be writable by current user"},
      {"file.permissions: 0200", "file must be readable by current user"},
      {"file.permissions: 04600", "permissions -rwS------ are not regular file permissions"},
      {"write.codec: JSON", ""},
      {"write.codec: UBJson", ""},
      {"write.codec: bson", "codec 'bson' not available"},
      {"file.size: 512KiB\nfile.permissions: 0400",
       "2 errors: max size must be larger 1MiB; file must be writable by current user"},
  };
  for (const Case& c : cases) {
    const std::string got = Check(c.yaml);
    if (c.contains.empty()) {
      EXPECT_EQ(got, "") << c.yaml;
    } else {
      // A search, not an exact match, so the message may hold other text around the expected part.
      EXPECT_NE(got.find(c.contains), std::string::npos) << c.yaml << "\n  got: " << got;
    }
  }
}

TEST(SettingsTest, FlushTimeoutHasAFloorAndModesShowAsText) {
  Settings s;
  s.write_flush_timeout = std::chrono::milliseconds(10);
  // 10 ms lies below the floor and is raised to 100 ms; the 3 s further down are kept.
  EXPECT_EQ(EffectiveFlushTimeout(s), std::chrono::milliseconds(100));
  s.write_flush_timeout = std::chrono::seconds(3);
  EXPECT_EQ(EffectiveFlushTimeout(s), std::chrono::seconds(3));
  EXPECT_EQ(ModeText(0600), "-rw-------");
  // The owner's execute bit is set here, so set-user-id shows as 's'; 04600 in the table above
  // lacks it and shows 'S'.
  EXPECT_EQ(ModeText(04755), "-rwsr-xr-x");
  EXPECT_EQ(ModeText(01777), "-rwxrwxrwt");
}

}  // namespace
}  // namespace torva::publisher::queue::spool
