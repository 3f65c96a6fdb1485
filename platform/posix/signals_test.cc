/*
 * Sends real stop signals to the test process and checks that a live watcher passes them on and
 * that a destroyed one leaves them blocked.
 */
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Collects signals on the watcher's thread while the test thread waits for a given number of them.
struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<StopSignal> signals;

  void Add(StopSignal s) {
    std::lock_guard<std::mutex> l(mu);
    signals.push_back(s);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> l(mu);
    // The predicate also covers signals that came before the wait began. The result is false after
    // five seconds without enough of them.
    return cv.wait_for(l, std::chrono::seconds(5), [&] { return signals.size() >= n; });
  }
};

TEST(SignalWatcherTest, EachStopSignalReachesTheCallbackWithoutEndingTheProcess) {
  // Declared before the watcher and so destroyed after it, since the callback uses it until the
  // thread is joined.
  Received got;
  auto watcher = SignalWatcher::Start([&](StopSignal s) { got.Add(s); });
  ASSERT_TRUE(watcher.ok()) << watcher.status().message();
  const std::vector<std::pair<int, StopSignal>> cases = {
      {SIGINT, StopSignal::kInterrupt},
      {SIGTERM, StopSignal::kTerminate},
      {SIGHUP, StopSignal::kHangup},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_EQ(kill(getpid(), cases[i].first), 0);
    // Waiting after each signal fixes the order; several pending at once could be read in another
    // one.
    ASSERT_TRUE(got.WaitFor(i + 1)) << "signal " << cases[i].first << " not delivered";
    EXPECT_EQ(got.signals[i], cases[i].second) << StopSignalName(cases[i].second);
  }
}

TEST(SignalWatcherTest, DestructionJoinsAndLaterSignalsStayPending) {
  {
    auto watcher = SignalWatcher::Start([](StopSignal) {});
    ASSERT_TRUE(watcher.ok());
  }
  // The process must survive a terminate sent after the watcher has gone.
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  sigset_t pending;
  ASSERT_EQ(sigpending(&pending), 0);
  EXPECT_EQ(sigismember(&pending, SIGTERM), 1);
  // Consume it so later tests in this process start clean.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  // sigwait takes the pending signal without running its default action, which would end the
  // process.
  ASSERT_EQ(sigwait(&set, &sig), 0);
  EXPECT_EQ(sig, SIGTERM);
}

}  // namespace
}  // namespace platform
