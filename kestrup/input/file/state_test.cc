/*
 * Covers the identity key, the defaults of a new state, the merge rules and the ways an event can
 * carry a state. Make builds states directly from chosen identities and times, so that no file is
 * needed and the merge results are exact. The merge table runs each case on a copy of its first
 * state, which keeps both inputs at hand for the comparisons.
 */
#include "kestrup/input/file/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kestrup::input::file {
namespace {

using torva::common::Time;

State Make(std::string source, StateOS os, int64_t offset, Time ts, MetaMap meta = {}) {
  State s;
  s.source = std::move(source);
  s.file_state_os = os;
  s.offset = offset;
  s.timestamp = ts;
  s.ttl = kTTLNever;
  s.type = "log";
  s.meta = std::move(meta);
  return s;
}

TEST(StateTest, IdentityKey) {
  const StateOS os{3, 241, 2847569920};
  State plain = Make("a", os, 0, Time());
  // This call also stores the key in `plain`, which the cache check further down relies on.
  EXPECT_EQ(plain.ID(), "3-241-2847569920");

  State with_meta = Make("a", os, 0, Time(), {{"k", "v"}});
  EXPECT_EQ(with_meta.ID(), fmt::format("{:x}-3-241-2847569920", HashMeta({{"k", "v"}})));
  // Meta takes part in the identity: other values, other keys.
  EXPECT_NE(HashMeta({{"k", "v"}}), HashMeta({{"k", "w"}}));
  // Both sides join to the text "kv", and the next pair to "abc"; only the separator mixed in
  // after each key and value keeps the hashes apart.
  EXPECT_NE(HashMeta({{"k", "v"}}), HashMeta({{"kv", ""}}));
  EXPECT_NE(HashMeta({{"a", "bc"}}), HashMeta({{"ab", "c"}}));
  MetaMap ab, ba;
  ab["a"] = "1";
  ab["b"] = "2";
  ba["b"] = "2";
  ba["a"] = "1";
  // The two maps were filled in opposite orders but iterate alike, sorted by key.
  EXPECT_EQ(HashMeta(ab), HashMeta(ba));

  // The key is cached: a later change of identity fields does not change it.
  plain.file_state_os = StateOS{1, 2, 3};
  EXPECT_EQ(plain.ID(), "3-241-2847569920");
  State fresh = Make("b", os, 5, Time::Now());
  // Path, offset and timestamp all differ here, yet the keys are equal; in the next line a
  // different volume alone makes them unequal.
  EXPECT_TRUE(fresh.IsEqual(Make("other/path", os, 0, Time())));
  EXPECT_FALSE(fresh.IsEqual(Make("b", StateOS{3, 241, 1}, 0, Time())));
}

TEST(StateTest, IsEmpty) {
  EXPECT_TRUE(State{}.IsEmpty());
  State s;
  s.source = "x";
  EXPECT_FALSE(s.IsEmpty());
  s = State{};
  // One nonzero identity field is enough to make a state non-empty.
  s.file_state_os.vol = 1;
  EXPECT_FALSE(s.IsEmpty());
  s = State{};
  s.timestamp = Time::FromUnix(1);
  EXPECT_FALSE(s.IsEmpty());
  s = State{};
  s.meta["a"] = "b";
  EXPECT_FALSE(s.IsEmpty());
}

TEST(StateTest, NewStateDefaults) {
  platform::FileInfo info;
  info.name = "a.log";
  info.id = {7, 8, 9};
  State s = NewState(info, "/var/a.log", "log", {});
  EXPECT_FALSE(s.finished);
  EXPECT_EQ(s.offset, 0);
  EXPECT_EQ(s.ttl, kTTLNever);
  EXPECT_EQ(s.source, "/var/a.log");
  EXPECT_EQ(s.file_state_os, (StateOS{7, 8, 9}));
  EXPECT_EQ(s.type, "log");
  EXPECT_TRUE(s.meta.empty());
  ASSERT_NE(s.fileinfo, nullptr);
  EXPECT_EQ(s.fileinfo->name, "a.log");
  // NewState stamps the current time, so only a difference from the zero time can be checked.
  EXPECT_NE(s.timestamp, Time());
}

TEST(StateTest, MergeRules) {
  const Time t1 = Time::FromUnix(100), t2 = Time::FromUnix(200);
  const StateOS os{1, 2, 3};
  struct Case {
    const char* name;
    State first, second;
    bool finished;
    int64_t offset;
    const char* source;
    MetaMap meta;
  };
  // Takes the state by value and returns the changed copy, so that it can be used inside the
  // initializers below.
  auto fin = [](State s, bool f) {
    s.finished = f;
    return s;
  };
  // The times t1 < t2 decide which side is newer, independently of the offsets. In the second case
  // the older state has the larger offset: 90 is kept while the source stays "first".
  Case cases[] = {
      {"newer second wins source, larger offset kept",
       fin(Make("old", os, 50, t1), false),
       fin(Make("new", os, 10, t2), true),
       true,
       50,
       "new",
       {}},
      {"older second keeps first's source",
       Make("first", os, 5, t2),
       Make("second", os, 90, t1),
       false,
       90,
       "first",
       {}},
      {"equal timestamps keep the first",
       Make("first", os, 5, t1),
       Make("second", os, 1, t1),
       false,
       5,
       "first",
       {}},
      {"union of metas, newer values win",
       Make("a", os, 0, t1, {{"x", "1"}, {"y", "1"}}),
       Make("b", os, 0, t2, {{"y", "2"}, {"z", "2"}}),
       false,
       0,
       "b",
       {{"x", "1"}, {"y", "2"}, {"z", "2"}}},
      {"union of metas, first newer keeps its values",
       Make("a", os, 0, t2, {{"y", "1"}}),
       Make("b", os, 0, t1, {{"y", "2"}, {"z", "2"}}),
       false,
       0,
       "a",
       {{"y", "1"}, {"z", "2"}}},
      {"only older has meta: newer's empty meta",
       Make("a", os, 0, t1, {{"x", "1"}}),
       Make("b", os, 0, t2),
       false,
       0,
       "b",
       {}},
      {"only newer has meta",
       Make("a", os, 0, t1),
       Make("b", os, 0, t2, {{"x", "1"}}),
       false,
       0,
       "b",
       {{"x", "1"}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    State merged = c.first;
    MergeStates(merged, c.second);
    EXPECT_EQ(merged.finished, c.finished);
    EXPECT_EQ(merged.offset, c.offset);
    EXPECT_EQ(merged.source, c.source);
    EXPECT_EQ(merged.meta, c.meta);
    // Holds for equal timestamps too, where the first's is left in place.
    EXPECT_EQ(merged.timestamp, std::max(c.first.timestamp, c.second.timestamp));
    // The type is not merged: the first's stays even when the second is newer.
    EXPECT_EQ(merged.type, c.first.type);
  }

  // The newer state's TTL and identity replace the first's.
  State a = Make("a", os, 0, t1), b = Make("b", StateOS{9, 9, 9}, 0, t2);
  b.ttl = std::chrono::seconds(5);
  b.type = "other";
  MergeStates(a, b);
  EXPECT_EQ(a.ttl, std::chrono::seconds(5));
  EXPECT_EQ(a.file_state_os, (StateOS{9, 9, 9}));
  EXPECT_EQ(a.type, "log");
}

// Events carry their state as a value or shared; the acknowledgement reads both alike.
TEST(StateTest, StateOfPrivateValues) {
  State s;
  s.source = "/var/log/a.log";
  s.offset = 42;
  std::any by_value = s;
  std::any shared = StateRef(s);
  std::any other = 7;
  ASSERT_NE(StateOf(by_value), nullptr);
  EXPECT_EQ(StateOf(by_value)->offset, 42);
  ASSERT_NE(StateOf(shared), nullptr);
  EXPECT_EQ(StateOf(shared)->source, "/var/log/a.log");
  // An any that holds an int, like an empty one, matches neither cast and gives null.
  EXPECT_EQ(StateOf(other), nullptr);
  EXPECT_EQ(StateOf(std::any()), nullptr);

  // Copies share one state; it lives until the last of them goes (the sanitizer builds check the
  // freeing).
  StateRef a(s);
  {
    // The copy raises the count to 2, the move into `c` leaves it there and empties `b`, and the
    // assignment below raises it to 3. Leaving the block drops it back to 1, so `a` still owns the
    // state.
    StateRef b = a;
    StateRef c(std::move(b));
    EXPECT_FALSE(b);
    EXPECT_EQ(c.get(), a.get());
    b = c;
    EXPECT_EQ(b.get(), a.get());
  }
  EXPECT_EQ(a->offset, 42);
}

}  // namespace
}  // namespace kestrup::input::file
