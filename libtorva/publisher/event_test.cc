/*
 * Checks the value types behind the publisher's events: the flag test, the dotted-key cache,
 * publish mode validation and the snapshots of dynamic fields. The tests share no state; each
 * builds the objects it examines.
 */
#include "libtorva/publisher/event.h"

#include <gtest/gtest.h>

#include "libtorva/publisher/client.h"

namespace torva::publisher {
namespace {

TEST(PublisherEvent, GuaranteedFollowsFlagBit) {
  struct Case {
    EventFlags flags;
    bool want;
  };
  // 0xFE leaves the lowest bit clear and 0xFF sets it too, so the last two cases show that the
  // other bits have no say.
  for (const Case& c :
       {Case{0, false}, Case{FlagGuaranteed, true}, Case{0xFE, false}, Case{0xFF, true}}) {
    Event e;
    e.flags = c.flags;
    EXPECT_EQ(e.Guaranteed(), c.want) << int(c.flags);
  }
}

TEST(EventCacheTest, UnwrittenCacheReportsKeyNotFound) {
  EventCache cache;
  EXPECT_TRUE(common::IsKeyNotFound(cache.GetValue("a").status()));
}

TEST(EventCacheTest, PutThenGetDotted) {
  EventCache cache;
  auto prev = cache.Put("a.b", 1);
  ASSERT_TRUE(prev.ok());
  EXPECT_TRUE(prev->is_null());
  auto got = cache.GetValue("a.b");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(**got, common::Value(1));
  EXPECT_TRUE(common::IsKeyNotFound(cache.GetValue("a.c").status()));
}

TEST(EventCacheTest, CopiesAreIndependent) {
  Event a;
  ASSERT_TRUE(a.cache.Put("k", "v1").ok());
  // Copied after the first Put, so b starts out with v1 and its own write must not reach a.
  Event b = a;
  ASSERT_TRUE(b.cache.Put("k", "v2").ok());
  EXPECT_EQ(**a.cache.GetValue("k"), common::Value("v1"));
  EXPECT_EQ(**b.cache.GetValue("k"), common::Value("v2"));
}

TEST(PublishModeTest, RejectsValuesAboveThree) {
  for (uint8_t m = 0; m <= 3; ++m) {
    // The int cast prints a number; a uint8_t would be streamed as a character.
    EXPECT_TRUE(ValidatePublishMode(static_cast<PublishMode>(m)).ok()) << int(m);
  }
  EXPECT_EQ(ValidatePublishMode(static_cast<PublishMode>(4)).message(), "unknown publish mode 4");
  EXPECT_EQ(ValidatePublishMode(static_cast<PublishMode>(255)).message(),
            "unknown publish mode 255");
}

TEST(DynamicFieldsTest, ReadersKeepTheirSnapshotAcrossReplacement) {
  DynamicFields d(common::MapStr{{"a", 1}});
  // Held across Store: the old snapshot must still read 1 while a fresh Load reads 2.
  auto snapshot = d.Load();
  d.Store(common::MapStr{{"a", 2}});
  EXPECT_EQ(snapshot->String(), R"({"a":1})");
  EXPECT_EQ(d.Load()->String(), R"({"a":2})");
}

}  // namespace
}  // namespace torva::publisher
