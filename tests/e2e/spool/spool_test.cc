// The real agent with the disk spool as its queue: lines are acknowledged once they are in the
// spool file, survive a kill while the collector refuses them, and arrive once the collector is
// back; a kill while shipping re-sends only the batches whose removal from the spool was not yet
// done. Lines from a tcp input, which nothing but the spool keeps, survive a kill as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "libtorva/common/transport/testing.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::NumberedLines;
using tools::collector::FaultRule;

class SpoolTest : public e2e::AgentTest {
 protected:
  std::string SpoolFile() const { return data() + "/spool.dat"; }
  // Where each line first arrived, and how often it did.
  std::map<std::string, std::pair<size_t, int>> Arrivals() const {
    std::map<std::string, std::pair<size_t, int>> seen;
    const auto got = Collected();
    for (size_t i = 0; i < got.size(); ++i) ++seen.try_emplace(got[i], i, 0).first->second.second;
    return seen;
  }
  void Kill(std::unique_ptr<e2e::Process>& agent) {
    agent->Signal(SIGKILL);
    ASSERT_EQ(agent->Wait(), 128 + SIGKILL);
  }
};

TEST_F(SpoolTest, LinesShipThroughTheSpoolFile) {
  WriteConfig(LogInput("*.log"), "queue.spool: {}\n");
  e2e::WriteFile(log("a.log"), NumberedLines("a", 0, 1000));
  auto agent = StartAgent();
  AwaitShipped(1000, {{log("a.log"), static_cast<int64_t>(NumberedLines("a", 0, 1000).size())}});
  Stop(agent);
  ExpectEachOnce(Collected(), NumberedLines("a", 0, 1000));
  EXPECT_EQ(std::filesystem::file_size(SpoolFile()), 104857600u);  // preallocated
  EXPECT_EQ(std::filesystem::status(SpoolFile()).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SpoolTest, QueueErrorsStopTheStart) {
  struct Case {
    std::string queue;
    std::string error;
  } cases[] = {
      {"queue.disk: {}\n", "'disk' is no valid queue type"},
      {"queue.spool.file.size: 64KiB\n", "max size must be larger 1MiB"},
      {"queue.spool.file.path: " + dir_ / "no/such/dir/spool.dat" + "\n",
       "spool queue: failed to open file at path '" + dir_ / "no/such/dir/spool.dat" + "'"},
  };
  for (const Case& c : cases) {
    WriteConfig(LogInput("*.log"), c.queue);
    std::string out, err;
    EXPECT_EQ(Skarvel({"run", "-e"}, &out, &err), 1) << c.queue;
    EXPECT_NE(err.find(c.error), std::string::npos) << c.queue << err;
  }
}

TEST_F(SpoolTest, SpooledLinesSurviveAKillWhileTheCollectorRefusesThem) {
  // Room for every event: 200,000 lines with the agent's fields are about 90 MB of records.
  ConfigOptions o;
  o.batch_size = 200;
  o.http_extra = "  retry_interval: 1\n";
  WriteConfig(LogInput("*.log"),
              "queue.spool:\n  file.size: 512MiB\n  file.prealloc: false\n"
              "kestrup.registry.flush: 100ms\n",
              o);
  constexpr int kLines = 200000;
  const std::string text = NumberedLines("s", 0, kLines);
  e2e::WriteFile(log("s.log"), text);
  FaultRule refuse;
  refuse.fault.status = 500;
  refuse.count = FaultRule::kAlways;
  collector_.collector().SetFaults(refuse);

  // Every line acknowledged means every line is in the spool file.
  auto agent = StartAgent();
  ASSERT_TRUE(
      AwaitRegistry(log("s.log"), static_cast<int64_t>(text.size()), std::chrono::seconds(300)))
      << ErrTail(*agent);
  Kill(agent);
  ASSERT_TRUE(collector_.Lines().empty());
  EXPECT_GT(collector_.collector().Stats().refused, 0u);

  // Back to health: the spooled lines go out; a kill in the middle re-sends only what the spool
  // had not yet removed. Once a third has arrived the collector refuses again, so that the kill
  // comes in the middle however fast the agent ships.
  collector_.collector().SetFaults(FaultRule{});
  agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] { return collector_.collector().Stats().events >= kLines / 3; },
                           std::chrono::seconds(300)))
      << ErrTail(*agent);
  collector_.collector().SetFaults(refuse);
  Kill(agent);
  const size_t at_kill = collector_.Lines().size();
  ASSERT_LT(at_kill, static_cast<size_t>(kLines)) << "the kill came too late";
  collector_.collector().SetFaults(FaultRule{});
  agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] { return Arrivals().size() >= static_cast<size_t>(kLines); },
                           std::chrono::seconds(300)))
      << Arrivals().size() << " lines of " << kLines << "\n"
      << ErrTail(*agent);
  Stop(agent);

  const auto seen = Arrivals();
  size_t duplicates = 0, earliest = at_kill;
  for (int i = 0; i < kLines; ++i) {
    auto it = seen.find("s line " + std::to_string(i));
    ASSERT_NE(it, seen.end()) << "line " << i << " is missing";
    ASSERT_LE(it->second.second, 2) << "line " << i;
    if (it->second.second == 2) {
      ++duplicates;
      earliest = std::min(earliest, it->second.first);
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kLines));
  EXPECT_EQ(Collected().size(), kLines + duplicates);
  // Re-sent lines had all arrived shortly before the kill: the last batches, acknowledged by the
  // collector but not yet removed from the spool file.
  EXPECT_GE(earliest + 20000, at_kill) << duplicates << " lines re-sent";
  std::cout << "lines re-sent after the kill while shipping: " << duplicates << " (of " << at_kill
            << " delivered before it)\n";
}

// What a network input received is kept by the spool alone: once the queue has acknowledged the
// lines (the pipeline's "queue.acked"), a kill loses none of them.
TEST_F(SpoolTest, LinesFromATcpInputSurviveAKillWhileTheCollectorRefusesThem) {
  namespace tt = torva::common::transport::testing;
  const int port = e2e::FreePort();
  const int stats_port = e2e::FreePort();
  ConfigOptions o;
  o.batch_size = 500;
  o.http_extra = "  retry_interval: 1\n";
  // The HTTP output ships the `json` field.
  WriteConfig("  - type: tcp\n    host: 127.0.0.1:" + std::to_string(port) +
                  "\n    processors:\n      - rename:\n          fields:\n"
                  "            - {from: message, to: json.message}\n",
              "queue.spool:\n  file.size: 64MiB\n  file.prealloc: false\n"
              "http.enabled: true\nhttp.port: " +
                  std::to_string(stats_port) + "\n",
              o);
  FaultRule refuse;
  refuse.fault.status = 500;
  refuse.count = FaultRule::kAlways;
  collector_.collector().SetFaults(refuse);
  auto queue_acked = [&] {
    auto stats = nlohmann::json::parse(e2e::HttpGet(stats_port, "/stats"), nullptr, false);
    return e2e::StatInt(stats, "/libtorva/pipeline/queue/acked", 0);
  };

  auto agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] {
    const int fd = tt::ConnectTCP(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  })) << ErrTail(*agent);
  constexpr int kLines = 50000;
  const std::string text = NumberedLines("t", 0, kLines);
  const int fd = tt::ConnectTCP(port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tt::SendAll(fd, text));
  ::close(fd);
  ASSERT_TRUE(e2e::WaitFor([&] { return queue_acked() >= kLines; }, std::chrono::seconds(300)))
      << e2e::HttpGet(stats_port, "/stats") << "\n"
      << ErrTail(*agent);
  Kill(agent);
  ASSERT_TRUE(collector_.Lines().empty());
  EXPECT_GT(collector_.collector().Stats().refused, 0u);

  collector_.collector().SetFaults(FaultRule{});
  agent = StartAgent();
  AwaitCount(kLines, std::chrono::seconds(300));
  Stop(agent);
  ExpectEachOnce(Collected(), text);
}

}  // namespace
