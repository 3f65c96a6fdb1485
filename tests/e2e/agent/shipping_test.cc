// The real agent shipping log files to the local collector: every line once, the registry moving
// only over acknowledged lines, orderly stops, one agent per data directory, the launcher.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <string>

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
