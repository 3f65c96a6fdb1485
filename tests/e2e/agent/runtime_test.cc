// The real agent while it runs: processors shaping what the collector receives, input files
// reloaded without a restart, and the stats endpoint answering with moving figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/e2e/support/agent_test.h"

namespace {

// Starts the agent with a different config in each test, then watches it from outside: through the
// events the collector received, its stderr, its HTTP endpoint or a file it leaves behind. Most
// tests write config and log files first, start the agent, poll until an expected state appears,
// and only then assert, because shipping runs in another process. Checks that something is absent
// follow an event proving that the agent had got far enough. ParsePrometheus and SampleValue turn
// the metrics text into figures that can be polled in the same way.
class RuntimeTest : public e2e::AgentTest {
 protected:
  // The directory exists before any config names it, so the reload test can drop input files into
  // it while the agent runs.
  void SetUp() override { ::mkdir((dir_ / "inputs.d").c_str(), 0755); }
  // Batches of 20 events.
  static constexpr int kBatchSize = 20;
};

TEST_F(RuntimeTest, GlobalAndInputProcessorsShapeWhatArrives) {
  // The drop rule belongs to the input, while the second argument holds processors for all events.
  // With fields_under_root the team field sits at the top level, which is where rename looks for
  // it.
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
  // Three lines go in and the one containing DEBUG is dropped, hence the wait for two events. The
  // dropped line sits between the kept ones, so the index checks below also cover their order.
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
  // extra.log already has a line on disk, but no configured input covers it yet. The check comes
  // after "always" has arrived, when the agent is known to be shipping.
  EXPECT_FALSE(HasMessage("extra one"));

  // A new input file: its input starts shipping.
  e2e::WriteFile(dir_ / "inputs.d/extra.yml", LogInput("extra.log"));
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("extra one"); }))
      << agent->Stderr().substr(0, 4000);

  // Removed: its input stops; lines written afterwards stay unread.
  ::unlink((dir_ / "inputs.d/extra.yml").c_str());
  // The append must wait for this message, since an input that was still running could pick up the
  // new line.
  ASSERT_TRUE(e2e::WaitFor([&] {
    return agent->Stderr().find("Stopping runner") != std::string::npos;
  })) << agent->Stderr().substr(0, 4000);
  e2e::AppendFile(dir_ / "logs/extra.log", "extra two\n");
  // The marker is written after "extra two" and travels through the input that is still running.
  // Its arrival shows that the agent kept shipping after that line was written, which gives the
  // absence check below its meaning.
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
  // Parsing with exceptions off yields a discarded value for an empty or partial reply, so polling
  // can begin before the endpoint is up.
  auto acked = [&]() -> int64_t {
    auto j = nlohmann::json::parse(e2e::HttpGet(port, "/stats"), nullptr, false);
    // Answered before the output has registered its counters: not yet.
    return e2e::StatInt(j, "/libtorva/output/events/acked");
  };
  ASSERT_TRUE(e2e::WaitFor([&] { return acked() >= 2; })) << e2e::HttpGet(port, "/stats");
  // The counter is cumulative over the run: two lines acknowledged before plus these three make
  // five.
  e2e::AppendFile(dir_ / "logs/s.log", "three\nfour\nfive\n");
  EXPECT_TRUE(e2e::WaitFor([&] { return acked() >= 5; })) << e2e::HttpGet(port, "/stats");
  auto info = nlohmann::json::parse(e2e::HttpGet(port, "/"), nullptr, false);
  EXPECT_EQ(info.value("torva", ""), "kestrup") << info.dump();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(), 0);
}

// The exposition read by Python's Prometheus parser: {"family": {"type": t, "samples": [[name,
// labels, value], ...]}}, or the parser's error on standard error.
nlohmann::json ParsePrometheus(const std::filesystem::path& dir, const std::string& text) {
  // Both files are overwritten on each call, so a polling loop can call this repeatedly with the
  // same directory.
  e2e::WriteFile(dir / "metrics.txt", text);
  e2e::WriteFile(dir / "parse.py",
                 "import json, sys\n"
                 "from prometheus_client.parser import text_string_to_metric_families\n"
                 "out = {}\n"
                 "for f in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
                 "    out[f.name] = {'type': f.type,\n"
                 "                   'samples': [[s.name, s.labels, s.value] for s in f.samples]}\n"
                 "print(json.dumps(out))\n");
  // The system's interpreter, which has the packaged parser.
  const std::string cmd =
      "/usr/bin/python3 " + (dir / "parse.py").string() + " " + (dir / "metrics.txt").string();
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    // A failing script gives a null value, and a shell that cannot be started leaves empty text
    // that parses to a discarded value. SampleValue finds no family in either, so callers see "not
    // yet" instead of an exception.
    if (::pclose(p) != 0) return nullptr;
  }
  return nlohmann::json::parse(out, nullptr, false);
}

// Returns -1 when the family or sample is absent, which is below any counter value and so keeps a
// ">=" wait going. Labels must match exactly; the default empty object selects only a sample
// without labels.
double SampleValue(const nlohmann::json& families, const std::string& family,
                   const std::string& sample,
                   const nlohmann::json& labels = nlohmann::json::object()) {
  if (!families.contains(family)) return -1;
  for (const auto& s : families[family]["samples"]) {
    if (s[0] == sample && s[1] == labels) return s[2].get<double>();
  }
  return -1;
}

// /metrics is the Prometheus text format, read by Prometheus's own parser: counters move as lines
// ship, and every harvested file is one labelled sample of the per-file families.
TEST_F(RuntimeTest, MetricsEndpointIsParseableAndMoves) {
  const int port = e2e::FreePort();
  WriteConfig(LogInput("*.log"), "http.enabled: true\nhttp.port: " + std::to_string(port) + "\n",
              {.batch_size = kBatchSize});
  e2e::WriteFile(log("m.log"), "one\ntwo\n");
  auto agent = StartAgent();
  nlohmann::json families;
  // Each poll replaces families, so after a successful wait it holds the exposition that satisfied
  // the condition, and the checks that follow read that same snapshot. The parser names a counter
  // family without "_total" and its sample with it, hence the two names.
  auto acked = [&]() {
    families = ParsePrometheus(dir_.path(), e2e::HttpGet(port, "/metrics"));
    return SampleValue(families, "skarvel_libtorva_output_events_acked",
                       "skarvel_libtorva_output_events_acked_total");
  };
  ASSERT_TRUE(e2e::WaitFor([&] { return acked() >= 2; })) << e2e::HttpGet(port, "/metrics");
  EXPECT_EQ(families["skarvel_libtorva_output_events_acked"]["type"], "counter");
  EXPECT_EQ(families["skarvel_info"]["samples"][0][1].value("torva", ""), "kestrup");

  // The file's own samples, labelled with its harvester's id and its path.
  const nlohmann::json sizes = families["skarvel_kestrup_harvester_files_size"];
  EXPECT_EQ(sizes["type"], "gauge");
  ASSERT_EQ(sizes["samples"].size(), 1u) << sizes.dump();
  EXPECT_EQ(sizes["samples"][0][1].value("file", ""), log("m.log")) << sizes.dump();
  EXPECT_FALSE(sizes["samples"][0][1].value("file_id", "").empty()) << sizes.dump();
  // "one" and "two" with their newlines are 4 + 4 = 8 bytes.
  EXPECT_EQ(sizes["samples"][0][2], 8.0);

  e2e::AppendFile(log("m.log"), "three\nfour\nfive\n");
  EXPECT_TRUE(e2e::WaitFor([&] { return acked() >= 5; })) << e2e::HttpGet(port, "/metrics");
  const nlohmann::json offsets = families["skarvel_kestrup_harvester_files_read_offset"];
  ASSERT_EQ(offsets["samples"].size(), 1u) << offsets.dump();
  // Equal labels, including file_id, show that the appended lines were read under the same
  // harvester id as the first two.
  EXPECT_EQ(offsets["samples"][0][1], sizes["samples"][0][1]);
  // The appended lines add 6 + 5 + 5 = 16 bytes to the first 8, giving 24.
  EXPECT_EQ(offsets["samples"][0][2], 24.0) << offsets.dump();
  Stop(agent);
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
    // Both rounds share one collector and data directory, so each writes its own file. The
    // expected total is thus 1 after the first round and 2 after the second, and the offset is the
    // name's length plus a newline, 7 bytes for "on.log".
    const std::string file = disabled ? "off.log" : "on.log";
    e2e::WriteFile(log(file), file + "\n");
    auto agent = StartAgent();
    ASSERT_NO_FATAL_FAILURE(
        AwaitShipped(disabled ? 2 : 1, {{log(file), int64_t(file.size() + 1)}}));
    // The endpoint is asked only after the line has shipped, so an empty answer in the disabled
    // round cannot be put down to an agent that is still starting.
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
  // The agent has to end before the file is opened, as the profile is written at exit.
  Stop(agent);
  std::ifstream in(profile);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // "heap_v2/" opens a jemalloc heap profile, and the MAPPED_LIBRARIES section carries the memory
  // map needed to turn its addresses into symbols.
  EXPECT_TRUE(text.starts_with("heap_v2/")) << text.substr(0, 200);
  EXPECT_NE(text.find("MAPPED_LIBRARIES:"), std::string::npos);
}

}  // namespace
