// The real agent shipping log files to the local collector: every line once, the registry moving
// only over acknowledged lines, orderly stops, one agent per data directory, the launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::NumberedLines;
using e2e::Process;
using e2e::RegistryOffsets;

// Small batches sent again at once when refused, so that several batches are in flight.
class ShippingTest : public e2e::AgentTest {
 protected:
  void SetUp() override {
    WriteConfig(LogInput("*.log"), "", {.batch_size = 50, .http_extra = "  retry_interval: 0\n"});
  }
};

TEST_F(ShippingTest, EveryLineArrivesOnceAndTheRegistryResumesAfterAStop) {
  const std::string a = NumberedLines("a", 0, 1500), b = NumberedLines("b", 0, 700);
  e2e::WriteFile(log("a.log"), a);
  e2e::WriteFile(log("b.log"), b);
  auto agent = StartAgent();
  AwaitShipped(2200, {{log("a.log"), a.size()}, {log("b.log"), b.size()}});
  // Lines appended while it runs follow.
  const std::string more = NumberedLines("a", 1500, 1600);
  e2e::AppendFile(log("a.log"), more);
  AwaitShipped(2300, {{log("a.log"), a.size() + more.size()}});

  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0) << agent->Stderr();
  EXPECT_NE(agent->Stderr().find("kestrup stopped."), std::string::npos) << agent->Stderr();

  // A new run continues where the registry stands: only the lines written since arrive.
  const std::string later = NumberedLines("b", 700, 750);
  e2e::AppendFile(log("b.log"), later);
  agent = StartAgent();
  AwaitShipped(2350, {{log("b.log"), b.size() + later.size()}});
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0);
  ExpectEachOnce(Collected(), a + more + b + later);
}

class RunOnceTest : public e2e::AgentTest {};

// SIGTERM two seconds into `run --once` over a million lines (the collector answers each batch
// after 50 ms, so the pass is far from done): the agent stops its harvesters at once and exits
// with status 0 within kestrup.shutdown_timeout and a second; a new run ships the rest, and no
// line is lost.
TEST_F(RunOnceTest, StopRequestEndsThePassAndARestartShipsTheRest) {
  ConfigOptions options;
  options.batch_size = 500;
  // JSON lines: the collector keeps only their small objects, which are quick to check.
  WriteConfig(LogInput("big.log", "    json: {}\n"), "kestrup.shutdown_timeout: 5s\n", options);
  std::string lines;
  for (int i = 0; i < 1000000; ++i) lines += "{\"n\":" + std::to_string(i) + "}\n";
  e2e::WriteFile(log("big.log"), lines);
  tools::collector::FaultRule slow;
  slow.fault.stall = std::chrono::milliseconds(50);
  slow.count = tools::collector::FaultRule::kAlways;
  collector_.collector().SetFaults(slow);

  auto agent = StartAgent({"--once"});
  const auto started = std::chrono::steady_clock::now();
  ASSERT_NO_FATAL_FAILURE(AwaitCount(1));
  std::this_thread::sleep_until(started + std::chrono::seconds(2));
  const auto signalled = std::chrono::steady_clock::now();
  agent->Signal(SIGTERM);
  const int status = agent->Wait(std::chrono::seconds(60));
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_EQ(status, 0) << ErrTail(*agent);
  EXPECT_LT(took, std::chrono::seconds(6)) << ErrTail(*agent);
  const int64_t stopped_at = e2e::RegistryOffset(data(), log("big.log"));
  EXPECT_GT(stopped_at, 0);
  EXPECT_LT(stopped_at, static_cast<int64_t>(lines.size())) << "the pass ended before the stop";

  collector_.collector().SetFaults({});
  agent = StartAgent();
  // The registry alone is watched: reading a million collected lines again and again would cost
  // more than the shipping.
  EXPECT_TRUE(AwaitRegistry(log("big.log"), static_cast<int64_t>(lines.size())));
  Stop(agent);
  // Each line once, counted by its number.
  constexpr std::string_view kKey = "{\"n\":";
  std::vector<int> seen(1000000, 0);
  for (const std::string& event : Lines()) {
    const size_t at = event.find(kKey);
    ASSERT_NE(at, std::string::npos) << event;
    const int n = std::atoi(event.c_str() + at + kKey.size());
    ASSERT_TRUE(n >= 0 && n < 1000000) << event;
    ++seen[n];
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), 0), 0) << "lines lost";
  EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](int c) { return c > 1; }), 0)
      << "lines sent twice";
}

TEST_F(ShippingTest, RegistryMovesOnlyOverAcknowledgedLines) {
  tools::collector::FaultRule refuse;
  refuse.fault.status = 500;
  refuse.count = tools::collector::FaultRule::kAlways;
  collector_.collector().SetFaults(refuse);

  const std::string text = NumberedLines("x", 0, 400);
  e2e::WriteFile(log("x.log"), text);
  auto agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] { return collector_.collector().Stats().refused >= 3; }));
  // Refused batches were retried; none of their lines may count as done.
  for (const auto& [path, offset] : RegistryOffsets(data())) {
    EXPECT_EQ(offset, 0) << path;
  }
  EXPECT_TRUE(collector_.Lines().empty());

  collector_.collector().SetFaults(tools::collector::FaultRule{});
  AwaitShipped(400, {{log("x.log"), text.size()}});
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0);
  ExpectEachOnce(Collected(), text);
}

TEST_F(ShippingTest, SecondAgentIsRefusedAndTheFirstStopsInOrder) {
  e2e::WriteFile(log("a.log"), NumberedLines("a", 0, 10));
  auto first = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] {
    return first->Stderr().find("kestrup start running.") != std::string::npos;
  })) << ErrTail(*first);
  AwaitShipped(10, {});
  std::string out, err;
  EXPECT_EQ(Skarvel({"run", "-e"}, &out, &err), 1);
  EXPECT_NE(err.find("Exiting: data path already locked by another torva"), std::string::npos)
      << err;
  EXPECT_TRUE(first->Running());
  const std::string lock = data() + "/kestrup.lock";
  EXPECT_EQ(::access(lock.c_str(), F_OK), 0) << "the holder's lock file stays";

  // A stop ends the collector (its registrar last) before the agent reports itself stopped.
  first->Signal(SIGTERM);
  ASSERT_EQ(first->Wait(), 0) << ErrTail(*first);
  const std::string stopping = first->Stderr();
  const size_t collector = stopping.find("Stopping kestrup");
  const size_t registrar = stopping.find("Ending Registrar");
  const size_t stopped = stopping.find("kestrup stopped.");
  ASSERT_NE(collector, std::string::npos) << stopping;
  ASSERT_NE(registrar, std::string::npos) << stopping;
  ASSERT_NE(stopped, std::string::npos) << stopping;
  EXPECT_LT(collector, registrar);
  EXPECT_LT(registrar, stopped);
  EXPECT_EQ(stopping.find("Exiting"), std::string::npos) << stopping;
  EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "lock file removed at stop";
}

TEST_F(ShippingTest, LauncherStartsStopsAndRestartsTheAgent) {
  const std::string first = NumberedLines("s", 0, 100);
  e2e::WriteFile(log("s.log"), first);
  std::string out, err;
  Process::Options o;
  o.cwd = dir_.path();
  o.child_role = false;
  o.args = {"start"};
  ASSERT_EQ(e2e::Run(o, &out, &err), 0) << err;
  AwaitShipped(100, {{log("s.log"), first.size()}});

  o.args = {"restart"};
  ASSERT_EQ(e2e::Run(o, &out, &err), 0) << err;
  const std::string second = NumberedLines("s", 100, 150);
  e2e::AppendFile(log("s.log"), second);
  AwaitShipped(150, {{log("s.log"), first.size() + second.size()}});

  o.args = {"stop"};
  ASSERT_EQ(e2e::Run(o, &out, &err), 0) << err;
  EXPECT_NE(err.find("Skarvel stopped"), std::string::npos) << err;
  EXPECT_NE(::access((dir_ / "sv.pid").c_str(), F_OK), 0) << "pid file left behind";
  ExpectEachOnce(Collected(), first + second);
}

}  // namespace
