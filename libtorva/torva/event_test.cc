/*
 * Pins down how event keys are routed between the timestamp, the metadata and the fields, and what
 * each operation does when its target is missing or has the wrong type. Most tests start from
 * SampleEvent, which fills all three places; the tests for absent metadata start from an empty
 * Event instead. Table cases build or share that sample and compare whole maps in their JSON text,
 * so an unintended change elsewhere in a map also fails. The last tests cover moving an event and
 * recognising a graceful exit.
 */
#include "libtorva/torva/event.h"

#include <gtest/gtest.h>

#include <string>

namespace torva {
namespace {

using common::MapStr;
using common::Time;
using common::Value;

// The fields hold their own "@timestamp" with the text "f", so a test can tell that field from the
// event's real timestamp. The number under "n" serves as a metadata value that is not a string.
Event SampleEvent() {
  Event e;
  e.timestamp = Time::FromCivil(2020, 6, 1, 8, 5, 9, 120'000'000);
  e.meta = MapStr{{"pipeline", "p1"}, {"n", 3}};
  e.fields = MapStr{{"message", "hello"}, {"log", MapStr{{"offset", 42}}}, {"@timestamp", "f"}};
  return e;
}

TEST(EventGetValue, AddressesTimestampMetadataAndFields) {
  struct Case {
    std::string key;
    Value want;
    // When true, the lookup must fail with the key-not-found error and `want` is not compared.
    bool want_not_found;
  };
  const Event e = SampleEvent();
  const Case cases[] = {
      {"@timestamp", Value(e.timestamp), false},
      {"@metadata", Value(*e.meta), false},
      {"@metadata.pipeline", Value("p1"), false},
      {"@metadata.missing", Value(), true},
      {"message", Value("hello"), false},
      {"log.offset", Value(42), false},
      {"log.missing", Value(), true},
      // Only "@metadata." addresses the metadata; other continuations are field keys.
      {"@metadatax", Value(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = e.GetValue(c.key);
    if (c.want_not_found) {
      EXPECT_TRUE(common::IsKeyNotFound(got.status())) << got.status().message();
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A lookup inside missing metadata must differ from a missing key inside existing metadata, which
// the table above expects to fail.
TEST(EventGetValue, MetadataKeysOnEventWithoutMetadataAreNullWithoutError) {
  Event e;
  for (const char* key : {"@metadata", "@metadata.a", "@metadata.a.b"}) {
    auto got = e.GetValue(key);
    ASSERT_TRUE(got.ok()) << key;
    EXPECT_TRUE(got->is_null()) << key;
  }
}

TEST(EventPutValue, TimestampAcceptsOnlyTime) {
  Event e = SampleEvent();
  Time t = Time::FromUnix(1'600'000'000);
  auto ok = e.PutValue("@timestamp", t);
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->is_null());
  EXPECT_EQ(e.timestamp, t);

  auto bad = e.PutValue("@timestamp", "2020-01-01");
  EXPECT_EQ(bad.status().message(), "value is no timestamp");
  // The rejected text must leave the timestamp set by the earlier successful call.
  EXPECT_EQ(e.timestamp, t);
}

TEST(EventPutValue, MetadataReplacesWholeMapOrRejectsNonMaps) {
  Event e = SampleEvent();
  auto ok = e.PutValue("@metadata", MapStr{{"x", 1}});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok->is_null());
  ASSERT_TRUE(e.meta.has_value());
  EXPECT_EQ(*e.meta, (MapStr{{"x", 1}}));

  auto bad = e.PutValue("@metadata", 5);
  EXPECT_EQ(bad.status().message(), "value is no map[string]interface{} type");
  // The map from the first call must survive the rejected number.
  EXPECT_EQ(*e.meta, (MapStr{{"x", 1}}));
}

TEST(EventPutValue, DottedKeysGoToMetadataOrFields) {
  Event e;
  // Starting from an event without metadata, one dotted put has to create both the metadata and
  // the nested map "a".
  auto meta = e.PutValue("@metadata.a.b", 1);
  ASSERT_TRUE(meta.ok());
  ASSERT_TRUE(e.meta.has_value());
  EXPECT_EQ(e.meta->String(), R"({"a":{"b":1}})");

  ASSERT_TRUE(e.PutValue("x.y", "v").ok());
  auto prev = e.PutValue("x.y", "w");
  ASSERT_TRUE(prev.ok());
  // The first put of "x.y" stored "v", so the second one returns "v" as the replaced value.
  EXPECT_EQ(*prev, Value("v"));
  EXPECT_EQ(e.fields.String(), R"({"x":{"y":"w"}})");

  auto again = e.PutValue("@metadata.a.b", 2);
  ASSERT_TRUE(again.ok());
  // The second put finds the 1 stored earlier under the same nested metadata key and returns it.
  EXPECT_EQ(*again, Value(1));
}

TEST(EventDelete, Rules) {
  struct Case {
    std::string key;
    bool want_ok;
    std::string want_fields;
    std::string want_meta;  // "none" when the metadata is gone
  };
  const Case cases[] = {
      {"@metadata", true, R"({"@timestamp":"f","log":{"offset":42},"message":"hello"})", "none"},
      {"@metadata.n", true, R"({"@timestamp":"f","log":{"offset":42},"message":"hello"})",
       R"({"pipeline":"p1"})"},
      {"@metadata.zz", false, R"({"@timestamp":"f","log":{"offset":42},"message":"hello"})",
       R"({"n":3,"pipeline":"p1"})"},
      // "@timestamp" is a plain field key here; the event's timestamp stays.
      {"@timestamp", true, R"({"log":{"offset":42},"message":"hello"})",
       R"({"n":3,"pipeline":"p1"})"},
      {"log.offset", true, R"({"@timestamp":"f","log":{},"message":"hello"})",
       R"({"n":3,"pipeline":"p1"})"},
      {"nope", false, R"({"@timestamp":"f","log":{"offset":42},"message":"hello"})",
       R"({"n":3,"pipeline":"p1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case gets a new sample, because Delete changes the event and would otherwise affect the
    // cases after it.
    Event e = SampleEvent();
    const Time ts = e.timestamp;
    platform::Status st = e.Delete(c.key);
    EXPECT_EQ(st.ok(), c.want_ok) << st.message();
    if (!c.want_ok) {
      EXPECT_TRUE(common::IsKeyNotFound(st));
    }
    EXPECT_EQ(e.fields.String(), c.want_fields);
    // The text "none" stands for a missing map, which keeps dropped metadata distinct from
    // metadata that is present but empty.
    EXPECT_EQ(e.meta ? e.meta->String() : "none", c.want_meta);
    EXPECT_EQ(e.timestamp, ts);
  }
}

TEST(EventDelete, MetadataSubKeyWithoutMetadataSucceeds) {
  Event e;
  EXPECT_TRUE(e.Delete("@metadata.a").ok());
  // Deleting must not create the metadata as a side effect, unlike PutValue and SetID.
  EXPECT_FALSE(e.meta.has_value());
}

TEST(EventSetID, CreatesMetadataAndStoresID) {
  Event e;
  e.SetID("abc");
  ASSERT_TRUE(e.meta.has_value());
  EXPECT_EQ(e.meta->String(), R"({"_id":"abc"})");
  // A second ID replaces the first under the same key.
  e.SetID("def");
  EXPECT_EQ(e.meta->String(), R"({"_id":"def"})");
}

TEST(EventGetMetaStringValue, Rules) {
  Event e = SampleEvent();
  auto s = e.GetMetaStringValue("pipeline");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(*s, "p1");
  // "n" exists but holds the number 3, so the result is an empty string and no error; a missing
  // key does give an error.
  auto non_string = e.GetMetaStringValue("n");
  ASSERT_TRUE(non_string.ok());
  EXPECT_EQ(*non_string, "");
  EXPECT_TRUE(common::IsKeyNotFound(e.GetMetaStringValue("missing").status()));
  Event bare;
  EXPECT_TRUE(common::IsKeyNotFound(bare.GetMetaStringValue("pipeline").status()));
}

TEST(EventSetErrorWithOption, StoresUnderPlainErrorKeyOnlyWhenAsked) {
  Event e;
  e.SetErrorWithOption(MapStr{{"message", "boom"}}, false);
  EXPECT_TRUE(e.fields.empty());
  // Set keeps the dot as part of a plain key, so this entry must stay beside the "error" map
  // stored next and not be merged into it.
  e.fields.Set("error.message", "literal");
  e.SetErrorWithOption(MapStr{{"message", "boom"}}, true);
  EXPECT_EQ(e.fields.String(), R"({"error":{"message":"boom"},"error.message":"literal"})");
}

TEST(EventMove, KeepsPrivateAndMaps) {
  Event e = SampleEvent();
  e.private_data = std::string("state");
  Event moved = std::move(e);
  EXPECT_EQ(std::any_cast<std::string>(moved.private_data), "state");
  // AsString returns a pointer to the string, so index 0 yields the whole string and not its first
  // character.
  EXPECT_EQ(moved.fields.Find("message")->AsString()[0], "hello");
}

TEST(GracefulExitTest, IsRecognisedByValue) {
  EXPECT_EQ(GracefulExit().message(), "graceful exit");
  EXPECT_TRUE(IsGracefulExit(GracefulExit()));
  // The same text under a different status code must not count as a graceful exit.
  EXPECT_FALSE(IsGracefulExit(platform::Status::Error("graceful exit")));
  EXPECT_FALSE(IsGracefulExit(platform::Status::OK()));
}

}  // namespace
}  // namespace torva
