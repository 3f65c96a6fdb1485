#include "vornhttp/http/send_pacer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace vornhttp::http {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds kInit{50}, kMax{200};

auto Never() {
  return [] { return false; };
}

TEST(SendPacerTest, StaysOutOfTheWayWhileSendsSucceed) {
  SendPacer p(kInit, kMax);
  for (int i = 0; i < 100; ++i) {
    bool probe = true;
    ASSERT_TRUE(p.AwaitTurn(Never(), &probe));
    EXPECT_FALSE(probe);
    p.Succeeded(probe);
  }
  EXPECT_EQ(p.failures(), 0);
}

// After a failure one sender at a time probes: the first probe goes at once, the next after a
// backoff wait, the other senders wait for the outcome, and a success lets them all go.
TEST(SendPacerTest, OneProbeAtATimeUntilASuccess) {
  SendPacer p(kInit, kMax);
  p.Failed(false);
  bool probe = false;
  const auto first = Clock::now();
  ASSERT_TRUE(p.AwaitTurn(Never(), &probe));
  EXPECT_TRUE(probe);  // at once: a single failure is tried again without a wait
  EXPECT_LT(Clock::now() - first, kMax);

  struct Turn {
    bool ok = false, probe = false;
    Clock::time_point at;
  };
  std::atomic<int> through{0};
  std::vector<std::future<Turn>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::async(std::launch::async, [&] {
      Turn t;
      t.ok = p.AwaitTurn(Never(), &t.probe);
      t.at = Clock::now();
      ++through;
      // The waiter that probes finds the collector back.
      if (t.probe) p.Succeeded(true);
      return t;
    }));
  }
  // While the probe is out, nobody else sends.
  std::this_thread::sleep_for(kMax);
  EXPECT_EQ(through.load(), 0);

  // The probe failed: one waiter probes next, not before kInit has passed, and its success lets
  // the others through.
  const auto failed = Clock::now();
  p.Failed(true);
  int probes = 0;
  for (auto& w : waiters) {
    ASSERT_EQ(w.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    Turn t = w.get();
    EXPECT_TRUE(t.ok);
    if (t.probe) {
      ++probes;
      EXPECT_GE(t.at - failed, kInit);
    }
  }
  EXPECT_EQ(probes, 1);
  EXPECT_EQ(p.failures(), 0);
}

// Consecutive failed probes wait longer and longer, up to the maximum.
TEST(SendPacerTest, WaitsDoubleUpToTheMaximum) {
  SendPacer p(kInit, kMax);
  p.Failed(false);
  std::vector<Clock::duration> waits;
  for (int i = 0; i < 6; ++i) {
    bool probe = false;
    const auto start = Clock::now();
    ASSERT_TRUE(p.AwaitTurn(Never(), &probe));
    ASSERT_TRUE(probe);
    waits.push_back(Clock::now() - start);
    p.Failed(probe);
  }
  // Waits lie in [d/2, d) with d = 0 (the first retry), then 2, 4, 8 x kInit, capped at kMax:
  // each at least its lower bound.
  const std::vector<milliseconds> at_least = {milliseconds(0), kInit,    2 * kInit,
                                              kMax / 2,        kMax / 2, kMax / 2};
  for (size_t i = 0; i < waits.size(); ++i) EXPECT_GE(waits[i], at_least[i]) << i;
  // A success starts again from the beginning.
  p.Succeeded(false);
  p.Failed(false);
  bool probe = false;
  const auto start = Clock::now();
  ASSERT_TRUE(p.AwaitTurn(Never(), &probe));
  EXPECT_LT(Clock::now() - start, kMax / 2);
}

TEST(SendPacerTest, ClosingEndsAWait) {
  SendPacer p(std::chrono::hours(1), std::chrono::hours(1));
  p.Failed(false);
  p.Failed(false);  // the next probe is an hour away
  std::atomic<bool> closed{false};
  auto waiter = std::async(std::launch::async, [&] {
    bool probe = false;
    return p.AwaitTurn([&] { return closed.load(); }, &probe);
  });
  closed = true;
  p.Wake();
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

// A probe that sends nothing after all hands the turn on.
TEST(SendPacerTest, SkippedProbeHandsTheTurnOn) {
  SendPacer p(kInit, kMax);
  p.Failed(false);
  bool probe = false;
  ASSERT_TRUE(p.AwaitTurn(Never(), &probe));
  ASSERT_TRUE(probe);
  auto next = std::async(std::launch::async, [&] {
    bool pr = false;
    return p.AwaitTurn(Never(), &pr) && pr;
  });
  p.Skipped(probe);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(next.get());
}

}  // namespace
}  // namespace vornhttp::http
