/*
 * Compares MakeDelta, IsEmpty and Nested with complete expected results built by hand. The first
 * two tests cover which entries survive a comparison and with what value, and the last two cover
 * how dotted paths become nested objects. Nested results are compared as dumped text, so member
 * order is checked along with the values.
 */
#include "libtorva/monitoring/report/log/delta.h"

#include <gtest/gtest.h>

namespace torva::monitoring::report::log {
namespace {

using monitoring::FlatSnapshot;

TEST(DeltaTest, ChangesSinceThePreviousSnapshot) {
  // Each entry here meets a counterpart below that is changed, unchanged or absent. gone.counter
  // has none, and must leave no trace in the result.
  FlatSnapshot previous{
      .bools = {{"output.ok", true}, {"same.flag", false}},
      .ints = {{"libtorva.output.events.acked", 10},
               {"libtorva.pipeline.events.active", 3},
               {"registrar.writes.success", 4},
               {"gone.counter", 9}},
      .floats = {{"torva.cpu.total.value", 1.5}, {"some.rate", 2.0}},
      .strings = {{"torva.info.ephemeral_id", "e1"}, {"info.name", "kestrup"}},
      .string_slices = {},
  };
  FlatSnapshot current{
      .bools = {{"output.ok", false}, {"same.flag", false}, {"new.flag", false}},
      .ints = {{"libtorva.output.events.acked", 25},
               {"libtorva.pipeline.events.active", 3},
               {"registrar.writes.success", 4},
               {"new.counter", 6},
               {"torva.runtime.tasks", 8},
               {"torva.runtime.x.y", 2}},
      .floats = {{"torva.cpu.total.value", 1.5}, {"some.rate", 3.5}},
      .strings = {{"torva.info.ephemeral_id", "e1"}, {"info.name", "kestrup"}},
      .string_slices = {{"harvester.files.names", {"/a"}}},
  };
  // Counters become differences, 25 - 10 = 15 and 3.5 - 2.0 = 1.5, and the unchanged
  // registrar.writes.success drops out. The unchanged gauges keep their values 3 and 1.5.
  // torva.runtime.x.y isn't a gauge, but with no previous value its difference is 2 - 0 = 2. The
  // ephemeral id stays although it is the same, while info.name goes.
  FlatSnapshot want{
      .bools = {{"output.ok", false}, {"new.flag", false}},
      .ints = {{"libtorva.output.events.acked", 15},
               {"libtorva.pipeline.events.active", 3},
               {"new.counter", 6},
               {"torva.runtime.tasks", 8},
               {"torva.runtime.x.y", 2}},
      .floats = {{"torva.cpu.total.value", 1.5}, {"some.rate", 1.5}},
      .strings = {{"torva.info.ephemeral_id", "e1"}},
      .string_slices = {},
  };
  EXPECT_EQ(MakeDelta(previous, current), want);
}

TEST(DeltaTest, AgainstNothingGivesTotals) {
  // The same comparison against an empty snapshot is what yields the totals when the reporter
  // stops. The false flag is kept because it is new.
  FlatSnapshot current{
      .bools = {{"output.ok", false}},
      .ints = {{"libtorva.output.events.acked", 25},
               {"libtorva.output.events.failed", 0},
               {"libtorva.pipeline.clients", 0}},
      .floats = {},
      .strings = {{"info.name", "kestrup"}},
      .string_slices = {},
  };
  FlatSnapshot want = current;
  want.ints.erase("libtorva.output.events.failed");  // zero counters are left out, gauges kept
  EXPECT_EQ(MakeDelta({}, current), want);
  EXPECT_FALSE(IsEmpty(want));
  // A counter at 0 and a text list both vanish from the delta, so nothing is left to log.
  EXPECT_TRUE(IsEmpty(MakeDelta({}, FlatSnapshot{.bools = {},
                                                 .ints = {{"a.counter", 0}},
                                                 .floats = {},
                                                 .strings = {},
                                                 .string_slices = {{"l", {"x"}}}})));
}

TEST(DeltaTest, NestedExpandsDottedPaths) {
  FlatSnapshot delta{
      .bools = {{"libtorva.output.ok", true}},
      .ints = {{"libtorva.output.events.acked", 15}, {"registrar.states.current", 2}},
      .floats = {{"torva.cpu.total.value", 0.25}},
      .strings = {{"torva.info.ephemeral_id", "e1"}},
      .string_slices = {},
  };
  // Members follow the sorted full paths and not the order of the value kinds, so events comes
  // before ok although flags are merged first.
  EXPECT_EQ(Nested(delta).dump(),
            R"({"libtorva":{"output":{"events":{"acked":15},"ok":true}},)"
            R"("registrar":{"states":{"current":2}},)"
            R"("torva":{"cpu":{"total":{"value":0.25}},"info":{"ephemeral_id":"e1"}}})");
}

// Names that sort between a group's members ("a.b-c" falls between "a.b" and "a.b.c") still land in
// their own place, and a path below a plain figure is dropped instead of failing the report.
TEST(DeltaTest, NestedKeepsInterleavedNamesApart) {
  // Since '-' sorts before '.', the order is a.b, a.b-c, a.b.c. When a.b.c arrives, the last
  // member of a is b-c, so b has to be searched for; it holds the number 1, and the 3 is dropped.
  // For the same reason x-y comes before x below f.
  FlatSnapshot delta{
      .bools = {},
      .ints = {{"a.b", 1}, {"a.b-c", 2}, {"a.b.c", 3}, {"f.x.n", 4}, {"f.y.n", 5}, {"f.x-y.n", 6}},
      .floats = {},
      .strings = {},
      .string_slices = {},
  };
  EXPECT_EQ(Nested(delta).dump(),
            R"({"a":{"b":1,"b-c":2},"f":{"x-y":{"n":6},"x":{"n":4},"y":{"n":5}}})");
}

}  // namespace
}  // namespace torva::monitoring::report::log
