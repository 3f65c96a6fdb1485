/*
 * Checks that UUIDs survive the trip to text and back, that malformed text is refused, and that
 * NewInfo fills in its defaults.
 */
#include "libtorva/cmd/instance/identity.h"

#include <gtest/gtest.h>

#include <set>

namespace torva::cmd::instance {
namespace {

TEST(UUIDTest, FreshIdentifiersAreVersion4DistinctAndRoundTripThroughText) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto id = NewUUIDv4();
    ASSERT_TRUE(id.ok());
    std::string text = UUIDString(*id);
    // Character 14 is the high digit of byte 6, the version. Character 19 is the high digit of
    // byte 8, whose range 0x80 to 0xBF leaves only 8, 9, a or b.
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    auto back = ParseUUID(text);
    ASSERT_TRUE(back.ok()) << text;
    EXPECT_EQ(*back, *id);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 16u);
}

TEST(UUIDTest, ParseRejectsMalformedText) {
  // Beyond the empty and the plainly wrong text, these are one digit short, have a letter in place
  // of a hyphen, and end in a digit that is not hexadecimal.
  const char* bad[] = {"", "not-a-uuid", "123e4567-e89b-12d3-a456-42661417400",
                       "123e4567xe89b-12d3-a456-426614174000",
                       "123e4567-e89b-12d3-a456-42661417400g"};
  for (const char* text : bad) EXPECT_FALSE(ParseUUID(text).ok()) << text;
  auto upper = ParseUUID("123E4567-E89B-12D3-A456-426614174000");
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(UUIDString(*upper), "123e4567-e89b-12d3-a456-426614174000");
  EXPECT_TRUE(IsZeroUUID(*ParseUUID("00000000-0000-0000-0000-000000000000")));
  EXPECT_FALSE(IsZeroUUID(*upper));
}

TEST(NewInfoTest, FillsNamesAndDefaults) {
  struct Case {
    const char* prefix;
    const char* version;
    const char* want_prefix;
    const char* want_version;
  };
  // The empty version expects the framework default, so this row has to follow when that default
  // changes.
  const Case cases[] = {{"", "", "kestrup", "7.8.0"}, {"logs", "1.2.3", "logs", "1.2.3"}};
  for (const Case& c : cases) {
    auto info = NewInfo("kestrup", c.prefix, c.version);
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->torva, "kestrup");
    EXPECT_EQ(info->index_prefix, c.want_prefix);
    EXPECT_EQ(info->version, c.want_version);
    EXPECT_FALSE(info->hostname.empty());
    EXPECT_EQ(info->name, info->hostname);
    EXPECT_FALSE(IsZeroUUID(info->id));
    EXPECT_EQ(info->ephemeral_id, EphemeralID());
    // The two identifiers come from separate draws and must not be copies of each other.
    EXPECT_NE(info->id, info->ephemeral_id);
  }
}

}  // namespace
}  // namespace torva::cmd::instance
