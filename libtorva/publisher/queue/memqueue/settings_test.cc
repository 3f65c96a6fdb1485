/*
 * Runs Validate and Effective over tables of settings, one row per case, and compares the outcome
 * field by field. No queue is created, so only the rules themselves are covered.
 */
#include "libtorva/publisher/queue/memqueue/settings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace torva::publisher::queue::memqueue {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(SettingsTest, ValidateRejectsWhatTheQueueCannotRunWith) {
  struct Case {
    int events;
    int min_events;
    std::string error;  // empty: valid
  };
  // The rows sit on both sides of each limit: 32 events pass and 31 fail, a minimum of 0 passes
  // and -1 fails, and a minimum of 32 fits 32 events while 33 does not.
  const Case cases[] = {
      {4096, 2048, ""},
      {32, 32, ""},  // equal is accepted
      {32, 0, ""},
      {31, 0, "requires value < 32 accessing 'events'"},
      {4096, -1, "requires value < 0 accessing 'flush.min_events'"},
      {1024, 2048, "flush.min_events must be less events"},  // events lowered alone
      {32, 33, "flush.min_events must be less events"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.events = c.events;
    s.flush_min_events = c.min_events;
    platform::Status st = s.Validate();
    EXPECT_EQ(st.message(), c.error) << c.events << "/" << c.min_events;
    EXPECT_EQ(st.ok(), c.error.empty());
  }
}

TEST(SettingsTest, EffectiveSettingsPickTheMode) {
  struct Case {
    int events;
    int min_events;
    std::chrono::nanoseconds timeout;
    bool buffered;
    int effective_min;
    std::chrono::nanoseconds effective_timeout;
  };
  // Minimums of 0 and 1 both end as 1 and keep their timeout of one second, whereas a timeout of 0
  // or -5 ms forces direct mode and comes out as 0.
  const Case cases[] = {
      {4096, 2048, seconds(1), true, 2048, seconds(1)},  // defaults
      {4096, 0, seconds(1), false, 1, seconds(1)},
      {4096, 1, seconds(1), false, 1, seconds(1)},
      {4096, 512, seconds(0), false, 1, seconds(0)},
      {4096, 512, milliseconds(-5), false, 1, seconds(0)},
      {64, 64, milliseconds(10), true, 64, milliseconds(10)},
  };
  for (const Case& c : cases) {
    Settings s;
    s.events = c.events;
    s.flush_min_events = c.min_events;
    s.flush_timeout = c.timeout;
    EffectiveSettings e = Effective(s);
    EXPECT_EQ(e.Buffered(), c.buffered) << c.min_events;
    EXPECT_EQ(e.min_events, c.effective_min) << c.min_events;
    EXPECT_EQ(e.flush_timeout, c.effective_timeout) << c.min_events;
    EXPECT_EQ(e.max_events, c.events);
  }
}

// Pins the defaults written in the struct, so changing one of them there has to be repeated here.
TEST(SettingsTest, DefaultsAreBufferedWithOneSecondFlush) {
  EffectiveSettings e = Effective(Settings{});
  EXPECT_EQ(e.max_events, 4096);
  EXPECT_EQ(e.min_events, 2048);
  EXPECT_EQ(e.flush_timeout, seconds(1));
}

}  // namespace
}  // namespace torva::publisher::queue::memqueue
