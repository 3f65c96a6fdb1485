/*
 * Checks that the list and its key index stay in step through updates, clean-up, copying and
 * concurrent use. MakeState varies only the low index half of the identity, so that number alone
 * decides which states are the same. Fixed times are passed to UpdateWithTs and CleanupAt where
 * exact stamps or ages matter. After each clean-up, every remaining state is looked up again,
 * which would fail if a moved entry kept its old position in the index.
 */
#include "kestrup/input/file/states.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "libtorva/logp/observer.h"

namespace kestrup::input::file {
namespace {

using std::chrono::seconds;
using torva::common::Time;

State MakeState(std::string source, uint64_t idx, std::chrono::nanoseconds ttl, bool finished,
                Time ts = Time::FromUnix(1000)) {
  State s;
  s.source = std::move(source);
  s.file_state_os = StateOS{0, idx, 1};
  s.ttl = ttl;
  s.finished = finished;
  s.timestamp = ts;
  return s;
}

TEST(StatesTest, UpdateReplacesByIdentityAndStamps) {
  States states;
  State a = MakeState("a", 1, kTTLNever, false);
  a.offset = 10;
  states.UpdateWithTs(a, Time::FromUnix(5));
  states.UpdateWithTs(MakeState("b", 2, kTTLNever, false), Time::FromUnix(6));
  // Same index 1 under another path, so this replaces the first entry instead of adding a third.
  State a2 = MakeState("a-renamed", 1, kTTLNever, true);
  a2.offset = 20;
  states.UpdateWithTs(a2, Time::FromUnix(7));

  ASSERT_EQ(states.Count(), 2);
  auto list = states.GetStates();
  EXPECT_EQ(list[0].source, "a-renamed");  // replaced in place, order kept
  EXPECT_EQ(list[0].offset, 20);
  // The stamp is the time passed in, not the 1000 s that MakeState put into the state.
  EXPECT_EQ(list[0].timestamp, Time::FromUnix(7));
  EXPECT_EQ(list[1].source, "b");

  // Only the identity of the argument counts; its source plays no part in the lookup.
  State prev = states.FindPrevious(MakeState("anything", 2, kTTLNever, false));
  EXPECT_EQ(prev.source, "b");
  EXPECT_TRUE(states.FindPrevious(MakeState("a", 99, kTTLNever, false)).IsEmpty());

  // Update stamps with the current time.
  Time before = Time::Now();
  states.Update(MakeState("c", 3, kTTLNever, false));
  // The test can only give a lower bound, because Update reads the clock itself.
  EXPECT_GE(states.FindPrevious(MakeState("", 3, kTTLNever, false)).timestamp, before);
}

TEST(StatesTest, CleanupByTTL) {
  const Time now = Time::FromUnix(10000);
  // A state stamped `old` is 60 s of age at `now`: past a TTL of 30 s, exactly at 60 s and short
  // of 120 s.
  const Time old = Time::FromUnix(10000 - 60);
  struct Case {
    const char* name;
    State state;
    bool removed;
    bool pending;
  };
  Case cases[] = {
      {"never expires", MakeState("never", 1, kTTLNever, true, Time::FromUnix(0)), false, false},
      {"unclaimed never expires", MakeState("unclaimed", 2, kTTLUnclaimed, true, Time::FromUnix(0)),
       false, false},
      {"ttl 0 finished", MakeState("zero-fin", 3, kTTLDropNow, true, now), true, false},
      {"ttl 0 unfinished stays", MakeState("zero-run", 4, kTTLDropNow, false, now), false, false},
      {"expired finished", MakeState("exp-fin", 5, seconds(30), true, old), true, false},
      {"expired unfinished stays, not pending", MakeState("exp-run", 6, seconds(30), false, old),
       false, false},
      {"not yet expired is pending", MakeState("young", 7, seconds(120), true, old), false, true},
      {"exactly at ttl is not expired", MakeState("edge", 8, seconds(60), true, old), false, true},
  };
  // All together, so removals move later entries forward and every one must still be examined.
  States states;
  std::vector<State> all;
  for (const Case& c : cases) all.push_back(c.state);
  // Passed as a copy, in table order, which decides the entries that get moved during clean-up.
  states.SetStates(all);
  auto logs = torva::logp::ObserveLogs(torva::logp::Level::kInfo);
  // Removing "zero-fin" at position 2 brings "edge" there, and removing "exp-fin" at 4 brings
  // "young". Both are pending, so skipping a moved entry would make the pending count too low.
  auto [removed, pending] = states.CleanupAt(now);

  int want_removed = 0, want_pending = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    want_removed += c.removed;
    want_pending += c.pending;
    State found = states.FindPrevious(c.state);
    // Every state in the table has a source, so an empty result can only mean that the key was not
    // found.
    EXPECT_EQ(found.IsEmpty(), c.removed);
    if (!c.removed) {
      EXPECT_EQ(found.source, c.state.source);
    }
  }
  EXPECT_EQ(removed, want_removed);
  EXPECT_EQ(pending, want_pending);
  EXPECT_EQ(states.Count(), static_cast<int>(std::size(cases)) - want_removed);

  auto messages = logs->Messages();
  for (const char* src : {"zero-run", "exp-run"}) {
    std::string want = std::string("State for ") + src +
                       " should have been dropped, but couldn't as state is not finished.";
    EXPECT_NE(std::find(messages.begin(), messages.end(), want), messages.end()) << want;
  }
  // The index still finds every remaining state at its position.
  for (const State& s : states.GetStates()) EXPECT_EQ(states.FindPrevious(s).source, s.source);
}

TEST(StatesTest, CleanupRemovesRunOfDueStatesAtTheEnd) {
  States states;
  std::vector<State> list;
  for (uint64_t i = 0; i < 6; ++i) {
    // Even numbers are due at once and odd ones stay. Removing s0 brings s5 to the front; removing
    // s2 brings in s4, which is itself due and must be removed from the same position before s3
    // takes it.
    list.push_back(MakeState("s" + std::to_string(i), i, i % 2 ? kTTLNever : kTTLDropNow, true));
  }
  states.SetStates(list);
  auto [removed, pending] = states.Cleanup();
  EXPECT_EQ(removed, 3);
  EXPECT_EQ(pending, 0);
  auto left = states.GetStates();
  ASSERT_EQ(left.size(), 3u);
  for (const State& s : left) EXPECT_EQ(s.ttl, kTTLNever) << s.source;
  // s5 and s3 have moved, so this finds them only if their index entries were updated.
  for (const State& s : left) EXPECT_EQ(states.FindPrevious(s).source, s.source);
}

TEST(StatesTest, CopyIsIndependent) {
  States states;
  states.Update(MakeState("a", 1, kTTLNever, false));
  auto copy = states.Copy();
  copy->Update(MakeState("b", 2, kTTLNever, false));
  EXPECT_EQ(states.Count(), 1);
  EXPECT_EQ(copy->Count(), 2);
  // The copy has an index of its own that finds the entries taken over.
  EXPECT_EQ(copy->FindPrevious(MakeState("", 1, kTTLNever, false)).source, "a");
}

TEST(StatesTest, ConcurrentUpdatesAndReads) {
  States states;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, because the loop goes on changing it while the thread runs.
    threads.emplace_back([&states, t] {
      for (int i = 0; i < 200; ++i) {
        // Thread 1 uses the indexes 1000 to 1049, thread 2 those from 2000: the ranges do not
        // overlap. Each thread goes through its 50 keys four times, so the first pass appends and
        // the later ones replace.
        State s = MakeState("f", static_cast<uint64_t>(t * 1000 + i % 50), kTTLNever, false);
        s.offset = i;
        states.Update(s);
        (void)states.FindPrevious(s);
        (void)states.GetStates();
      }
    });
  }
  // Destroying the jthreads joins them, so the count below is taken after the last update.
  threads.clear();
  EXPECT_EQ(states.Count(), 4 * 50);
}

}  // namespace
}  // namespace kestrup::input::file
