// The real agent while it runs: processors shaping what the collector receives, input files
// reloaded without a restart, and the stats endpoint answering with moving figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/support/agent_test.h"

namespace {

class RuntimeTest : public e2e::AgentTest {
 protected:
  void SetUp() override { ::mkdir((dir_ / "inputs.d").c_str(), 0755); }
  // Batches of 20 events.
  static constexpr int kBatchSize = 20;
};

TEST_F(RuntimeTest, GlobalAndInputProcessorsShapeWhatArrives) {
  WriteConfig(LogInput("*.log",
                       "    fields: {team: payments}\n"
                       "    fields_under_root: true\n"
                       "    processors:\n"
                       "      - drop_event.when.contains.message: DEBUG\n"),
              "processors:\n"
              "  - add_tags: {tags: [shipped]}\n"
              "  - rename: {fields: [{from: team, to: owner}]}\n"
              "  - drop_fields: {fields: [agent, ucx, host]}\n",
              {.batch_size = kBatchSize});
  e2e::WriteFile(dir_ / "logs/a.log", "INFO kept\nDEBUG dropped\nWARN kept too\n");
  auto agent = StartAgent();
  AwaitCount(2);
  agent->Signal(SIGTERM);
  ASSERT_EQ(agent->Wait(), 0) << agent->Stderr().substr(0, 3000);
  const auto events = Events();
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) {
    EXPECT_EQ(e.value("owner", ""), "payments") << e.dump();
    EXPECT_FALSE(e.contains("team"));
    EXPECT_FALSE(e.contains("agent"));
    EXPECT_EQ(e["tags"], nlohmann::json::array({"shipped"}));
  }
  EXPECT_EQ(events[0]["message"], "INFO kept");
  EXPECT_EQ(events[1]["message"], "WARN kept too");
}

TEST_F(RuntimeTest, InputFilesReloadWithoutARestart) {
  WriteConfig(LogInput("always.log"),
              "kestrup.config.inputs:\n  path: " + dir_.path() +
                  "/inputs.d/*.yml\n  reload.enabled: true\n  reload.period: 200ms\n",
              {.batch_size = kBatchSize});
  e2e::WriteFile(dir_ / "logs/always.log", "always\n");
  e2e::WriteFile(dir_ / "logs/extra.log", "extra one\n");
  auto agent = StartAgent({"-d", "reload"});
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("always"); }));
  EXPECT_FALSE(HasMessage("extra one"));

  // A new input file: its input starts shipping.
  e2e::WriteFile(dir_ / "inputs.d/extra.yml", LogInput("extra.log"));
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("extra one"); }))
      << agent->Stderr().substr(0, 4000);

  // Removed: its input stops; lines written afterwards stay unread.
  ::unlink((dir_ / "inputs.d/extra.yml").c_str());
  ASSERT_TRUE(e2e::WaitFor([&] {
    return agent->Stderr().find("Stopping runner") != std::string::npos;
  })) << agent->Stderr().substr(0, 4000);
  e2e::AppendFile(dir_ / "logs/extra.log", "extra two\n");
  e2e::AppendFile(dir_ / "logs/always.log", "marker\n");
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("marker"); }));
  EXPECT_FALSE(HasMessage("extra two"));
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

TEST_F(RuntimeTest, StatsEndpointAnswersWhileShipping) {
  const int port = e2e::FreePort();
  WriteConfig(LogInput("*.log"), "http.enabled: true\nhttp.port: " + std::to_string(port) + "\n",
              {.batch_size = kBatchSize});
  e2e::WriteFile(dir_ / "logs/s.log", "one\ntwo\n");
  auto agent = StartAgent();
  auto acked = [&]() -> int64_t {
    auto j = nlohmann::json::parse(e2e::HttpGet(port, "/stats"), nullptr, false);
    if (!j.is_object()) return -1;
    return j["libtorva"]["output"]["events"].value("acked", int64_t{-1});
  };
  ASSERT_TRUE(e2e::WaitFor([&] { return acked() >= 2; })) << e2e::HttpGet(port, "/stats");
  e2e::AppendFile(dir_ / "logs/s.log", "three\nfour\nfive\n");
  EXPECT_TRUE(e2e::WaitFor([&] { return acked() >= 5; })) << e2e::HttpGet(port, "/stats");
  auto info = nlohmann::json::parse(e2e::HttpGet(port, "/"), nullptr, false);
  EXPECT_EQ(info.value("torva", ""), "kestrup") << info.dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// A present `http` section starts the endpoint unless it sets `enabled: false`; /state names the
// queue and the output.
TEST_F(RuntimeTest, HttpSectionStartsTheEndpointUnlessDisabled) {
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "enabled: false" : "port only");
    const int port = e2e::FreePort();
    WriteConfig(
        LogInput("*.log"),
        "http:\n  port: " + std::to_string(port) + (disabled ? "\n  enabled: false\n" : "\n"),
        {.batch_size = kBatchSize});
    const std::string file = disabled ? "off.log" : "on.log";
    e2e::WriteFile(log(file), file + "\n");
    auto agent = StartAgent();
    ASSERT_NO_FATAL_FAILURE(
        AwaitShipped(disabled ? 2 : 1, {{log(file), int64_t(file.size() + 1)}}));
    const std::string state = e2e::HttpGet(port, "/state");
    if (disabled) {
      EXPECT_EQ(state, "");
    } else {
      auto j = nlohmann::json::parse(state, nullptr, false);
      ASSERT_TRUE(j.is_object()) << state;
      EXPECT_EQ(j["queue"].value("name", ""), "mem") << state;
      EXPECT_EQ(j["output"].value("name", ""), "http") << state;
    }
    Stop(agent);
  }
}

// --memprofile writes the allocator's heap profile when the agent ends.
TEST_F(RuntimeTest, MemProfileIsAHeapProfile) {
  if (e2e::SanitizerBuild()) GTEST_SKIP() << "sanitizer builds keep the sanitizer's allocator";
  WriteConfig(LogInput("*.log"), "", {.batch_size = kBatchSize});
  e2e::WriteFile(log("m.log"), "one\ntwo\n");
  const std::string profile = dir_ / "mem.prof";
  auto agent = StartAgent({"--memprofile", profile});
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(2, {{log("m.log"), 8}}));
  Stop(agent);
  std::ifstream in(profile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(text.starts_with("heap_v2/")) << text.substr(0, 200);
  EXPECT_NE(text.find("MAPPED_LIBRARIES:"), std::string::npos);
}

}  // namespace
