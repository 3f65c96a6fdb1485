#include "libtorva/common/timer/timer_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace torva::common::timer {
namespace {

using std::chrono::milliseconds;

// Sets the process time zone for one test and restores the previous one.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    const char* old = std::getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

Clock::time_point At(std::time_t unix_seconds, int millis = 0) {
  return Clock::from_time_t(unix_seconds) + milliseconds(millis);
}

TEST(NextLocalHourTest, FindsTheNextFullLocalHour) {
  // 2026-03-10 12:00:00 UTC
  constexpr std::time_t kNoonUtc = 1773144000;
  // 2026-11-01 05:30:00 UTC = 01:30 EDT; at 06:00 UTC New York clocks fall back to 01:00 EST.
  constexpr std::time_t kFallBack = 1793511000;
  struct Case {
    const char* tz;
    std::time_t now;
    int millis;
    std::time_t want;
  };
  const Case cases[] = {
      {"UTC", kNoonUtc - 1, 0, kNoonUtc},                    // one second before the hour
      {"UTC", kNoonUtc - 1, 999, kNoonUtc},                  // a millisecond before
      {"UTC", kNoonUtc, 0, kNoonUtc + 3600},                 // on the hour: strictly after
      {"UTC", kNoonUtc, 1, kNoonUtc + 3600},                 // just after the hour
      {"UTC", kNoonUtc + 1799, 0, kNoonUtc + 3600},          // half past
      {"Asia/Kolkata", kNoonUtc, 0, kNoonUtc + 1800},        // +05:30: full hours at :30 UTC
      {"Asia/Kathmandu", kNoonUtc, 0, kNoonUtc + 900},       // +05:45: full hours at :15 UTC
      {"America/New_York", kFallBack, 0, kFallBack + 1800},  // the repeated 01:00 fires too
      {"America/New_York", kFallBack + 1800, 0, kFallBack + 5400},
  };
  for (const Case& c : cases) {
    ScopedTz tz(c.tz);
    EXPECT_EQ(NextLocalHour(At(c.now, c.millis)), At(c.want))
        << c.tz << " now=" << c.now << "+" << c.millis << "ms";
  }
}

// Counts runs and lets a test wait for a number of them without sleeping.
struct RunLog {
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  int active = 0;
  int max_active = 0;

  void Start() {
    std::lock_guard lock(mu);
    ++started;
    ++active;
    max_active = std::max(max_active, active);
    cv.notify_all();
  }
  void End() {
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= n; });
  }
  int Started() {
    std::lock_guard lock(mu);
    return started;
  }
};

NextFn Every(milliseconds d) {
  return [d](Clock::time_point now) { return now + d; };
}

TEST(TimerServiceTest, FiresRepeatedlyAndStopsFiringWhenCancelled) {
  TimerService service;
  RunLog log;
  TimerId id = service.Schedule(Every(milliseconds(2)), [&](std::stop_token) {
    log.Start();
    log.End();
  });
  ASSERT_TRUE(log.WaitStarted(3));
  service.Cancel(id);
  int after_cancel = log.Started();

  // A second timer firing three times proves the scheduler went round its loop since the cancel.
  RunLog other;
  TimerId id2 = service.Schedule(Every(milliseconds(2)), [&](std::stop_token) {
    other.Start();
    other.End();
  });
  ASSERT_TRUE(other.WaitStarted(3));
  service.Cancel(id2);
  EXPECT_EQ(log.Started(), after_cancel);
}

TEST(TimerServiceTest, OnceFiresOnceAndCancelWaitsForItsRun) {
  TimerService service;
  RunLog once;
  service.ScheduleOnce(milliseconds(1), [&](std::stop_token) {
    once.Start();
    once.End();
  });
  ASSERT_TRUE(once.WaitStarted(1));
  // A repeating timer firing several times proves the scheduler went round its loop often.
  RunLog other;
  TimerId id = service.Schedule(Every(milliseconds(2)), [&](std::stop_token) {
    other.Start();
    other.End();
  });
  ASSERT_TRUE(other.WaitStarted(5));
  service.Cancel(id);
  EXPECT_EQ(once.Started(), 1);

  // Cancelling a one-shot timer whose run is in progress stops and waits for that run.
  std::atomic<bool> saw_stop{false};
  RunLog slow;
  TimerId slow_id = service.ScheduleOnce(milliseconds(0), [&](std::stop_token st) {
    slow.Start();
    while (!st.stop_requested()) std::this_thread::sleep_for(milliseconds(1));
    saw_stop = true;
    slow.End();
  });
  ASSERT_TRUE(slow.WaitStarted(1));
  service.Cancel(slow_id);
  EXPECT_TRUE(saw_stop);
}

TEST(TimerServiceTest, RunsOverlapAndCancelStopsAndWaitsForThem) {
  TimerService service;
  RunLog log;
  std::atomic<int> ended{0};
  TimerId id = service.Schedule(Every(milliseconds(1)), [&](std::stop_token st) {
    log.Start();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, st, [] { return false; });  // blocks until the run is told to stop
    log.End();
    ended.fetch_add(1);
  });
  ASSERT_TRUE(log.WaitStarted(2));
  service.Cancel(id);
  std::lock_guard lock(log.mu);
  EXPECT_GE(log.max_active, 2);  // a later run started while an earlier one was still going
  EXPECT_EQ(log.active, 0);      // Cancel returned only after every run ended
  EXPECT_EQ(ended.load(), log.started);
}

TEST(TimerServiceTest, DestructionDoesNotWaitForAFarTimer) {
  RunLog log;
  {
    TimerService service;
    service.Schedule(NextLocalHour, [&](std::stop_token) { log.Start(); });
    service.Schedule([](Clock::time_point now) { return now + std::chrono::hours(24 * 365); },
                     [&](std::stop_token) { log.Start(); });
  }  // must return at once; the test's own timeout catches a hang
  EXPECT_EQ(log.Started(), 0);
}

TEST(TimerServiceTest, DestructionStopsRunsInProgress) {
  RunLog log;
  std::atomic<bool> saw_stop{false};
  {
    TimerService service;
    service.Schedule(Every(milliseconds(1)), [&](std::stop_token st) {
      log.Start();
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      if (cv.wait(lock, st, [] { return false; }) == false && st.stop_requested()) {
        saw_stop = true;
      }
      log.End();
    });
    ASSERT_TRUE(log.WaitStarted(1));
  }
  EXPECT_TRUE(saw_stop.load());
  std::lock_guard lock(log.mu);
  EXPECT_EQ(log.active, 0);
}

}  // namespace
}  // namespace torva::common::timer
