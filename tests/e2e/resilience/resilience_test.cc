// The agent under the faults of production: killed at random moments, a collector that is down,
// refusing, slow or dropping connections, rotation while the writer is busy, a full disk under the
// registry, and bad input.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::NumberedLines;
using e2e::RegistryOffset;
using tools::collector::FaultRule;

// Batches of 200 with a time-out of 5 s, over one log input whose extra keys a test may give.
class ResilienceTest : public e2e::AgentTest {
 protected:
  void WriteConfig(const std::string& input_keys = "", const std::string& extra = "") {
    AgentTest::WriteConfig(LogInput("*.log", input_keys), extra,
                           {.batch_size = 200, .http_extra = "  timeout: 5s\n"});
  }
  // Long files under faults take their time.
  bool AwaitRegistry(const std::string& path, int64_t offset) {
    return AgentTest::AwaitRegistry(path, offset, std::chrono::seconds(120));
  }
};

TEST_F(ResilienceTest, KilledAtRandomMomentsLosesNothingAndResendsOnlyInFlightLines) {
  WriteConfig();
  const int kLines = 500000;
  const std::string text = NumberedLines("k", 0, kLines);
  e2e::WriteFile(log("k.log"), text);
  std::mt19937 rng(platform::testing::TestSeed());

  struct Kill {
    size_t collected;  // events at the collector when the agent was dead
    int64_t acked;     // the registry's offset then
  };
  std::vector<Kill> kills;
  auto agent = StartAgent();
  for (int k = 0; k < 6; ++k) {
    // Kill somewhere within the next stretch of the file, judged by acknowledged progress.
    const int64_t size = static_cast<int64_t>(text.size());
    const int64_t target = size * (10 + 12 * k) / 100 + static_cast<int64_t>(rng() % (size / 20));
    ASSERT_TRUE(e2e::WaitFor([&] { return RegistryOffset(data_, log("k.log")) >= target; },
                             std::chrono::seconds(120)))
        << "kill " << k << ", agent running: " << agent->Running() << "\n"
        << ErrTail(*agent);
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 50));
    agent->Signal(SIGKILL);
    ASSERT_EQ(agent->Wait(), 128 + SIGKILL);
    kills.push_back({collector_.Lines().size(), RegistryOffset(data_, log("k.log"))});
    agent = StartAgent();
  }
  ASSERT_LT(kills.back().collected, static_cast<size_t>(kLines)) << "kills came too late";
  ASSERT_TRUE(AwaitRegistry(log("k.log"), static_cast<int64_t>(text.size())));
  Stop(agent);

  // Where each line first arrived, and how often.
  const auto got = Collected();
  std::map<std::string, std::pair<size_t, int>> seen;
  for (size_t i = 0; i < got.size(); ++i) {
    auto [it, fresh] = seen.try_emplace(got[i], i, 0);
    ++it->second.second;
  }
  int64_t offset = 0;
  size_t duplicates = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "k line " + std::to_string(i);
    auto it = seen.find(line);
    ASSERT_NE(it, seen.end()) << line << " is missing";
    if (it->second.second > 1) {
      ++duplicates;
      // It had arrived before some kill without being acknowledged in the registry then.
      const bool in_flight = std::any_of(kills.begin(), kills.end(), [&](const Kill& k) {
        return it->second.first < k.collected && offset >= k.acked;
      });
      EXPECT_TRUE(in_flight) << line << " was sent again although acknowledged";
    }
    offset += static_cast<int64_t>(line.size()) + 1;
  }
  EXPECT_EQ(
      got.size(), kLines + [&] {
        size_t extra = 0;
        for (const auto& [line, s] : seen) extra += s.second - 1;
        return extra;
      }());
  std::cout << "kills: " << kills.size() << ", lines sent twice: " << duplicates << "\n";
}

TEST_F(ResilienceTest, CollectorFaultsLoseNothingAndMemoryStaysBounded) {
  WriteConfig("", "output.http.retry_interval: 0\nqueue.mem.events: 4096\n");
  const int kLines = 150000;
  const std::string text = NumberedLines("f", 0, kLines);
  e2e::WriteFile(log("f.log"), text);

  FaultRule down;  // connections dropped without an answer: the collector is unreachable
  down.fault.close = true;
  down.count = FaultRule::kAlways;
  collector_.collector().SetFaults(down);
  auto agent = StartAgent();
  int64_t peak_kib = 0;
  auto sample = [&] { peak_kib = std::max(peak_kib, e2e::RssKiB(agent->pid())); };

  const std::vector<std::pair<std::string, FaultRule>> phases = [] {
    std::vector<std::pair<std::string, FaultRule>> p;
    FaultRule refuse;
    refuse.fault.status = 500;
    refuse.count = 20;
    p.emplace_back("refusing", refuse);
    FaultRule slow;
    slow.fault.stall = std::chrono::milliseconds(1500);
    slow.count = 15;
    p.emplace_back("slow", slow);
    FaultRule drop;
    drop.fault.close = true;
    drop.count = 10;
    p.emplace_back("dropping", drop);
    return p;
  }();
  // While down, nothing is kept and memory stays put however much is waiting.
  ASSERT_TRUE(e2e::WaitFor([&] {
    sample();
    return collector_.collector().Stats().aborted >= 20;
  }));
  EXPECT_TRUE(collector_.Lines().empty());
  for (const auto& [name, rule] : phases) {
    SCOPED_TRACE(name);
    const auto before = collector_.Lines().size();
    collector_.collector().SetFaults(rule);
    // Progress under this fault, unless a fast agent has already shipped everything.
    ASSERT_TRUE(e2e::WaitFor(
        [&] {
          sample();
          return collector_.Lines().size() > before + 1000 ||
                 RegistryOffset(data_, log("f.log")) == static_cast<int64_t>(text.size());
        },
        std::chrono::seconds(120)));
  }
  collector_.collector().SetFaults(FaultRule{});
  ASSERT_TRUE(e2e::WaitFor(
      [&] {
        sample();
        return RegistryOffset(data_, log("f.log")) == static_cast<int64_t>(text.size());
      },
      std::chrono::seconds(120)));
  Stop(agent);

  std::set<std::string> unique;
  for (const auto& m : Collected()) unique.insert(m);
  for (int i = 0; i < kLines; ++i) {
    ASSERT_TRUE(unique.count("f line " + std::to_string(i))) << "line " << i << " lost";
  }
  // 150,000 lines are several times the queue; the agent holds the queue, not the backlog.
  if (e2e::MemoryBoundsApply()) EXPECT_LT(peak_kib, 96 * 1024) << "peak RSS " << peak_kib << " KiB";
  std::cout << "peak RSS during faults: " << peak_kib / 1024 << " MiB\n";
}

TEST_F(ResilienceTest, RotationUnderLoadLosesNoLine) {
  WriteConfig();
  e2e::WriteFile(log("app.log"), "rot first\n");
  std::string written = "rot first\n";
  auto agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] { return collector_.Lines().size() == 1; }));
  // The writer rotates by rename every 20,000 lines; rotated files leave the glob. It writes about
  // 50,000 lines a second, so each file lives several scan periods.
  const int kLines = 100000, kRotateEvery = 20000;
  {
    std::ofstream out(log("app.log"), std::ios::app);
    for (int i = 0; i < kLines; ++i) {
      const std::string line = "rot line " + std::to_string(i) + "\n";
      out << line;
      written += line;
      if (i % 1000 == 999) {
        out.flush();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      if (i % kRotateEvery == kRotateEvery - 1) {
        out.close();
        const std::string rotated = log("app.log." + std::to_string(i / kRotateEvery));
        ASSERT_EQ(::rename(log("app.log").c_str(), rotated.c_str()), 0);
        out.open(log("app.log"), std::ios::app);
      }
    }
  }
  ASSERT_TRUE(e2e::WaitFor([&] { return collector_.Lines().size() >= kLines + 1; },
                           std::chrono::seconds(120)))
      << collector_.Lines().size();
  Stop(agent);
  ExpectEachOnce(Collected(), written);
}

TEST_F(ResilienceTest, FullDiskUnderTheRegistryIsLoggedAndRecovered) {
  // A small file system of its own for the data directory.
  ::mkdir(data_.c_str(), 0755);
  if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  }
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{data_};
  WriteConfig();
  const std::string first = NumberedLines("d", 0, 100);
  e2e::WriteFile(log("d.log"), first);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRegistry(log("d.log"), static_cast<int64_t>(first.size())));
  const std::string registry_before = e2e::ReadFile(registry_file());

  // Fill the rest of the file system.
  {
    std::ofstream filler(data_ + "/filler", std::ios::binary);
    std::string block(64 * 1024, 'f');
    while (filler.write(block.data(), block.size())) filler.flush();
  }
  const std::string second = NumberedLines("d", 100, 200);
  e2e::AppendFile(log("d.log"), second);
  ASSERT_TRUE(e2e::WaitFor([&] { return collector_.Lines().size() >= 200; }));
  ASSERT_TRUE(e2e::WaitFor([&] {
    return agent->Stderr().find("Writing of registry returned error") != std::string::npos;
  })) << agent->Stderr().substr(0, 3000);
  EXPECT_EQ(e2e::ReadFile(registry_file()), registry_before) << "registry damaged by a full disk";
  EXPECT_TRUE(agent->Running());

  ::unlink((data_ + "/filler").c_str());
  const std::string third = NumberedLines("d", 200, 210);
  e2e::AppendFile(log("d.log"), third);
  ASSERT_TRUE(AwaitRegistry(log("d.log"),
                            static_cast<int64_t>(first.size() + second.size() + third.size())));
  Stop(agent);
  ExpectEachOnce(Collected(), first + second + third);
}

TEST_F(ResilienceTest, BadInputIsSkippedOrShippedButNeverCrashes) {
  WriteConfig("    json.keys_under_root: false\n    json.add_error_key: true\n");
  std::string bad = "{\"ok\":1}\n{\"broken\": \n\xff\xfe not utf-8 \xc3\x28\n";
  bad += std::string("nul\0inside", 10) + "\n";
  bad += std::string(100 * 1024 * 1024, 'y') + "\n";
  bad += "{\"last\":true}\n";
  e2e::WriteFile(log("bad.log"), bad);
  auto agent = StartAgent();
  ASSERT_TRUE(AwaitRegistry(log("bad.log"), static_cast<int64_t>(bad.size())))
      << agent->Stderr().substr(0, 3000);
  EXPECT_TRUE(agent->Running());
  Stop(agent);
  // Every line reached the collector as an event: the good ones decoded, the others with their
  // decoding error.
  const auto lines = collector_.Lines();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(nlohmann::json::parse(lines.front()), nlohmann::json::parse(R"({"ok":1})"));
  EXPECT_EQ(nlohmann::json::parse(lines.back()), nlohmann::json::parse(R"({"last":true})"));
}

TEST_F(ResilienceTest, WrongConfigurationIsAClearError) {
  struct Case {
    std::string yaml;
    std::string error;
  };
  const Case cases[] = {
      {"kestrup.inputs:\n  - type: log\n    paths: [/x/*.log]\n    scan_frequency: often\n",
       "scan_frequency"},
      {"kestrup.inputs:\n  - type: log\n    paths: [/x/*.log]\n    max_bytes: -5\n", "max_bytes"},
      {"kestrup.inputs:\n  - type: nosuchinput\n    paths: [/x/*.log]\n", "nosuchinput"},
      // The sweeper reads the file first: no directory to sweep, or no YAML, ends every
      // invocation before the agent starts.
      {"kestrup.inputs:\n  - type: log\n", "Error reading config file: kestrup key not found"},
      {"kestrup.inputs: [ unclosed\n", "Error reading config file: yaml: line 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    e2e::WriteFile(dir_ / "kestrup.yml", c.yaml + "output.http: {url: '" + collector_.url() +
                                             "', app_id: a, batch_size: 5}\npath.data: " + data_ +
                                             "\n");
    std::string out, err;
    EXPECT_EQ(Skarvel({"run", "-e"}, &out, &err), 1) << err;
    EXPECT_NE((out + err).find(c.error), std::string::npos) << out << err;
  }
}

}  // namespace
