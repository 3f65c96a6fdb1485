/*
 * Feeds small events, many of them written as JSON, through single processing steps and compares
 * the resulting fields or metadata. The merge test takes MapStr's own DeepUpdate and
 * DeepUpdateNoOverwrite as its reference instead of written-out results. The other tests create a
 * step through its factory and run one or more events through it, which also shows whether one
 * event leaves a trace in the step that the next could see.
 */
#include "libtorva/publisher/processing/steps.h"

#include <gtest/gtest.h>

#include "libtorva/common/json_decoder.h"

namespace torva::publisher::processing {
namespace {

using common::MapStr;
using common::Value;

MapStr Json(const char* text) {
  MapStr m;
  common::JsonDecoder decoder;
  // ASSERT cannot be used in a function that returns a value, so after malformed text the test is
  // marked as failed but goes on with whatever `m` holds.
  EXPECT_TRUE(decoder.DecodeObject(text, &m).ok()) << text;
  return m;
}

torva::Event WithFields(MapStr fields) {
  torva::Event e;
  e.fields = std::move(fields);
  return e;
}

// The copying merge must give exactly what the map's own merges give on a copy.
TEST(DeepMergeFromTest, MatchesTheMapsOwnMerges) {
  struct Case {
    const char* to;
    const char* from;
  };
  // The second row ends as {"a":{"b":2,"c":1}} in both modes, since the keys do not collide. The
  // fourth gives {"a":{"b":7}} with overwrite and stays as it was without. In the fifth, overwrite
  // gives 1 and the other mode keeps null.
  const Case cases[] = {
      {R"({})", R"({"a":{"b":1}})"},
      {R"({"a":{"c":1}})", R"({"a":{"b":2}})"},
      {R"({"a":5})", R"({"a":{"b":2}})"},              // a non-map gives way to a map
      {R"({"a":{"b":{"c":1}}})", R"({"a":{"b":7}})"},  // a map is replaced by a value
      {R"({"a":null})", R"({"a":1})"},                 // null counts as present
      {R"({"a":1,"z":[1]})", R"({"a":2,"b":[2],"z":[3]})"},
  };
  for (const Case& c : cases) {
    for (bool overwrite : {true, false}) {
      SCOPED_TRACE(std::string(c.to) + " <- " + c.from + (overwrite ? " overwrite" : " keep"));
      MapStr want = Json(c.to);
      if (overwrite) {
        want.DeepUpdate(Json(c.from));
      } else {
        want.DeepUpdateNoOverwrite(Json(c.from));
      }
      // Parsed afresh, so the two merges start from equal maps that share nothing.
      MapStr got = Json(c.to);
      const MapStr from = Json(c.from);
      DeepMergeFrom(&got, from, overwrite);
      EXPECT_EQ(got, want) << got.String() << " != " << want.String();
      // The source must come out unchanged, because a step merges the same map into every event.
      EXPECT_EQ(from, Json(c.from));
    }
  }
}

TEST(StepsTest, GeneralizeEventDropsEmptyEventsAndNullEntriesUnlessKept) {
  auto drop_null = NewGeneralizeEvent(false);
  auto keep_null = NewGeneralizeEvent(true);
  // An event without fields is dropped whatever keep_null says.
  EXPECT_FALSE(drop_null->Run(torva::Event{}).event.has_value());
  EXPECT_FALSE(keep_null->Run(torva::Event{}).event.has_value());

  const MapStr in = Json(R"({"a":null,"b":{"c":null,"d":1},"l":[null]})");
  auto dropped = drop_null->Run(WithFields(in));
  ASSERT_TRUE(dropped.event.has_value());
  // Null entries vanish from maps at both levels, but the null inside the list stays, as list
  // positions are not map entries.
  EXPECT_EQ(dropped.event->fields, Json(R"({"b":{"d":1},"l":[null]})"));
  auto kept = keep_null->Run(WithFields(in));
  ASSERT_TRUE(kept.event.has_value());
  EXPECT_EQ(kept.event->fields, in);
  // Floats take their generic form.
  auto f = drop_null->Run(WithFields(MapStr{{"f", 1.5}}));
  EXPECT_EQ(*f.event->fields.Find("f"), Value(common::Float{1.5}));
}

TEST(StepsTest, MetadataIsGivenOrMergedWithOverwrite) {
  auto step = NewMetadataStep(Json(R"({"pipeline":"p","nested":{"a":1}})"));
  auto bare = step->Run(WithFields(MapStr{{"x", 1}}));
  ASSERT_TRUE(bare.event->meta.has_value());
  EXPECT_EQ(*bare.event->meta, Json(R"({"pipeline":"p","nested":{"a":1}})"));

  torva::Event e = WithFields(MapStr{{"x", 1}});
  e.meta = Json(R"({"pipeline":"old","_id":"i","nested":{"b":2}})");
  auto merged = step->Run(std::move(e));
  // "pipeline" exists on both sides and takes the step's value, "_id" comes only from the event
  // and survives, and "nested" is merged key by key.
  EXPECT_EQ(*merged.event->meta, Json(R"({"pipeline":"p","_id":"i","nested":{"a":1,"b":2}})"));
  EXPECT_EQ(step->String(), "@metadata");
}

TEST(StepsTest, AddFieldsOverwritesOnlyWhenAsked) {
  const MapStr add = Json(R"({"agent":{"name":"builtin","type":"kestrup"}})");
  const MapStr event = Json(R"({"agent":{"name":"own"}})");
  auto over = NewAddFieldsStep(add, true)->Run(WithFields(event));
  auto keep = NewAddFieldsStep(add, false)->Run(WithFields(event));
  // The two modes differ only in "name", which both sides have; "type" is missing from the event
  // and is added either way.
  EXPECT_EQ(over.event->fields, Json(R"({"agent":{"name":"builtin","type":"kestrup"}})"));
  EXPECT_EQ(keep.event->fields, Json(R"({"agent":{"name":"own","type":"kestrup"}})"));
  EXPECT_EQ(NewAddFieldsStep(add, true)->String(),
            R"(add_fields={"agent":{"name":"builtin","type":"kestrup"}})");
}

// Every event gets the added maps without copying them, and a change one event makes to its
// fields reaches neither the step's maps nor the next event.
TEST(StepsTest, AddedMapsAreSharedUntilAnEventChangesThem) {
  const MapStr add = Json(R"({"agent":{"name":"builtin","type":"kestrup"},"ecs":{"version":"8"}})");
  auto step = NewAddFieldsStep(add, false);
  auto first = step->Run(WithFields(Json(R"({"message":"one"})")));
  ASSERT_TRUE(first.event.has_value());
  EXPECT_TRUE(first.event->fields.Find("agent")->is_shared());
  // The write goes through the first event after it received the shared map. If it reached the
  // step's own copy, the second event would carry "changed" too.
  ASSERT_TRUE(first.event->PutValue("agent.name", "changed").ok());
  auto second = step->Run(WithFields(Json(R"({"message":"two"})")));
  EXPECT_EQ(
      first.event->fields,
      Json(
          R"({"agent":{"name":"changed","type":"kestrup"},"ecs":{"version":"8"},"message":"one"})"));
  EXPECT_EQ(
      second.event->fields,
      Json(
          R"({"agent":{"name":"builtin","type":"kestrup"},"ecs":{"version":"8"},"message":"two"})"));
  // Still shared: the first event's write detached only that event's map, not the one the step
  // holds.
  EXPECT_TRUE(second.event->fields.Find("agent")->is_shared());
}

TEST(StepsTest, AddTagsAppendsAndLeavesANonListAlone) {
  auto step = NewAddTagsStep({"a", "b"});
  EXPECT_EQ(step->String(), "add_tags=a,b");
  auto appended = step->Run(WithFields(MapStr{{"tags", Value::Strings({"x"})}}));
  // The event's own tag stays in front and the step's tags follow in their given order.
  EXPECT_EQ(*appended.event->fields.Find("tags"), Value::Strings({"x", "a", "b"}));
  auto untouched = step->Run(WithFields(MapStr{{"tags", "text"}}));
  // The non-list case is silent: no error is reported and the text stays.
  EXPECT_TRUE(untouched.error.ok());
  EXPECT_EQ(*untouched.event->fields.Find("tags"), Value("text"));
}

TEST(StepsTest, DynamicFieldsAreReadAnewForEveryEvent) {
  auto dynamic = std::make_shared<publisher::DynamicFields>(Json(R"({"d":{"v":1}})"));
  auto step = NewDynamicFieldsStep(dynamic);
  auto first = step->Run(WithFields(Json(R"({"d":{"own":true,"v":0}})")));
  // "v" goes from 0 to 1 because dynamic fields overwrite, while "own" exists only in the event
  // and is kept.
  EXPECT_EQ(first.event->fields, Json(R"({"d":{"own":true,"v":1}})"));
  // The step holds the same DynamicFields object, so a map stored after the step was made reaches
  // the next event without rebuilding the step.
  dynamic->Store(Json(R"({"d":{"v":2}})"));
  auto second = step->Run(WithFields(MapStr{{"x", 1}}));
  EXPECT_EQ(second.event->fields, Json(R"({"d":{"v":2},"x":1})"));
  // Without any map stored yet the event passes unchanged.
  auto empty = NewDynamicFieldsStep(std::make_shared<publisher::DynamicFields>());
  EXPECT_EQ(empty->Run(WithFields(MapStr{{"x", 1}})).event->fields, (MapStr{{"x", 1}}));
}

}  // namespace
}  // namespace torva::publisher::processing
