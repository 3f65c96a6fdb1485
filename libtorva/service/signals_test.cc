/*
 * Checks the run-once guard, the signal handling and the choice of control loop. The signal tests
 * send real signals to the test process itself and follow the effect through observed log entries,
 * because the handling does not run in the test body. Order matters there: install the handling,
 * send the first signal, wait for its log line, send the second, then destroy the handling before
 * reading the final counts.
 */
#include "libtorva/service/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "libtorva/logp/observer.h"

namespace torva::service {
namespace {

using logp::ObservedEntry;

// Allows up to five seconds for the entry to appear, since a signal is handled some time after it
// is sent.
bool HasMessage(const logp::Observer& obs, const std::string& msg) {
  return obs.WaitFor([&](const ObservedEntry& e) { return e.message == msg; },
                     std::chrono::seconds(5));
}

TEST(StopOnceTest, ConcurrentRequestsRunTheStopOnceAndWaitForIt) {
  std::atomic<int> calls{0};
  std::atomic<bool> finished{false};
  StopOnce guard([&] {
    calls++;
    // Gives the other threads a chance to call Stop while the function is still running, so that a
    // caller returning too early would find the stop unfinished.
    std::this_thread::yield();
    finished = true;
  });
  std::vector<std::jthread> threads;
  std::atomic<int> saw_unfinished{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      guard.Stop();
      if (!finished) saw_unfinished++;  // every caller returns only after the stop has run
    });
  }
  // Destroying a std::jthread joins it, so both counters are final before they are read.
  threads.clear();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(saw_unfinished, 0);
}

struct SignalCase {
  const char* name;
  int signo;
  bool interactive;
  const char* message;
  bool svc_message;
};

class HandleSignalsTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(HandleSignalsTest, FirstSignalCancelsAndStopsOnceLaterOnesAreIgnored) {
  const SignalCase& c = GetParam();
  auto obs = logp::ObserveLogs(logp::Level::kDebug);
  std::atomic<int> stops{0}, cancels{0};
  std::atomic<bool> cancel_before_stop{false};
  platform::ServiceCheck check;
  check.interactive = c.interactive;
  auto handling = HandleSignals(
      [&] {
        // Reading the counter from inside the stop function records the order: the flag becomes
        // true just when cancel has already run exactly once.
        cancel_before_stop = cancels.load() == 1;
        stops++;
      },
      [&] { cancels++; }, check);
  ASSERT_TRUE(handling.ok()) << handling.status().message();

  ASSERT_EQ(kill(getpid(), c.signo), 0);
  // Waiting here makes sure the first signal has been taken before SIGINT goes out; otherwise the
  // hangup case could see SIGINT handled first and log the other message.
  ASSERT_TRUE(HasMessage(*obs, c.message));
  if (c.svc_message) {
    EXPECT_TRUE(HasMessage(*obs, "Received svc stop/shutdown request"));
  }
  // A second signal while stopping neither stops again nor ends the process.
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  handling->reset();  // joins the watcher, so every delivered signal has been handled
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(cancel_before_stop);
  int svc = 0;
  for (const auto& m : obs->Messages()) svc += m == "Received svc stop/shutdown request";
  EXPECT_EQ(svc, c.svc_message ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, HandleSignalsTest,
    ::testing::Values(
        SignalCase{"terminate", SIGTERM, false, "Received sigterm/sigint, stopping", false},
        SignalCase{"interrupt", SIGINT, false, "Received sigterm/sigint, stopping", false},
        SignalCase{"hangup", SIGHUP, false, "Received sighup, stopping", false},
        SignalCase{"console", SIGINT, true, "Received sigterm/sigint, stopping", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessServiceControlEventsTest, ChoosesTheLoopAndLogsTheNotAServiceCase) {
  const std::string not_service =
      "Attempted to register Windows service handlers, but this is not a service. No action "
      "necessary";
  struct Case {
    bool service, interactive;
    ControlLoop want;
    bool logs_not_service;
  };
  const Case cases[] = {{true, false, ControlLoop::kService, false},
                        {false, true, ControlLoop::kConsole, false},
                        {false, false, ControlLoop::kNone, true}};
  for (const Case& c : cases) {
    // A fresh observer for each case keeps the counts below to that case's own messages.
    auto obs = logp::ObserveLogs(logp::Level::kDebug);
    platform::ServiceCheck check{c.service, c.interactive, "test"};
    EXPECT_EQ(ProcessServiceControlEvents(check), c.want);
    auto msgs = obs->Messages();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), not_service), c.logs_not_service ? 1 : 0);
    EXPECT_EQ(
        std::count(msgs.begin(), msgs.end(),
                   std::string("Windows is interactive: ") + (c.interactive ? "true" : "false")),
        1);
  }
}

}  // namespace
}  // namespace torva::service
