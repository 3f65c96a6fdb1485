// The real agent shipping log files to the local collector: every line once, the registry moving
// only over acknowledged lines, orderly stops, one agent per data directory, the launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/support/agent_env.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::NumberedLines;
using e2e::Process;
using e2e::RegistryOffsets;

// Offsets of the registry file by source path; empty when the file does not exist yet.
class ShippingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::mkdir((dir_ / "logs").c_str(), 0755);
    WriteConfig("");
  }

  void WriteConfig(const std::string& extra) {
    e2e::WriteFile(dir_ / "kestrup.yml",
                   "kestrup.inputs:\n"
                   "  - type: log\n"
                   "    paths: [" +
                       dir_.path() +
                       "/logs/*.log]\n"
                       "    scan_frequency: 100ms\n"
                       "    backoff: 20ms\n"
                       "    max_backoff: 100ms\n"
                       "output.http:\n"
                       "  url: " +
                       collector_.url() +
                       "\n"
                       "  app_id: e2e\n"
                       "  batch_size: 50\n"
                       "  retry_interval: 0\n"
                       "path.data: " +
                       data() +
                       "\n"
                       "path.logs: " +
                       dir_.path() +
                       "/agentlogs\n"
                       "logging.metrics.enabled: false\n" +
                       extra);
  }

  // A background agent left by a failed launcher test must not outlive it.
  void TearDown() override {
    const std::string pid = e2e::ReadFile(dir_ / "sv.pid");
    if (!pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  std::string data() const { return dir_ / "data"; }
  std::string log(const std::string& name) const { return dir_ / ("logs/" + name); }

  std::unique_ptr<Process> StartAgent(std::vector<std::string> args = {"run", "-e"}) {
    Process::Options o;
    o.cwd = dir_.path();
    o.args = std::move(args);
    return std::make_unique<Process>(o);
  }

  std::vector<std::string> Collected() const { return e2e::Messages(collector_.Lines()); }

  // Waits until the collector holds `n` events and the registry's offset of every path in
  // `sizes` equals its size.
  void AwaitShipped(size_t n, const std::map<std::string, int64_t>& sizes) {
    ASSERT_TRUE(e2e::WaitFor([&] { return collector_.Lines().size() >= n; }))
        << "collected " << collector_.Lines().size() << " of " << n;
    ASSERT_TRUE(e2e::WaitFor([&] {
      auto offsets = RegistryOffsets(data());
      for (const auto& [path, size] : sizes) {
        if (offsets[path] != size) return false;
      }
      return true;
    })) << e2e::ReadFile(data() + "/registry/kestrup/data.json");
  }

  static void ExpectEachOnce(const std::vector<std::string>& got, const std::string& expected) {
    std::string why;
    EXPECT_TRUE(e2e::EachOnce(got, expected, &why)) << why;
  }

  e2e::TempDir dir_;
  e2e::LocalCollector collector_{dir_.path()};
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

TEST_F(ShippingTest, SecondAgentOnTheSameDataDirectoryIsRefused) {
  e2e::WriteFile(log("a.log"), NumberedLines("a", 0, 10));
  auto first = StartAgent();
  AwaitShipped(10, {});
  std::string out, err;
  Process::Options o;
  o.cwd = dir_.path();
  o.args = {"run", "-e"};
  EXPECT_EQ(e2e::Run(o, &out, &err), 1);
  EXPECT_NE(err.find("data path already locked by another torva"), std::string::npos) << err;
  EXPECT_TRUE(first->Running());
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(), 0);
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
