// The one fixture of the end-to-end tests that run the agent: a temporary working directory with a
// logs/ folder, the local collector on a free port, kestrup.yml written from the pieces a test
// names, the agent started and stopped, and what the collector and the registry hold.
//
// A test writes its inputs (LogInput gives the usual fast-scanning log input) and whatever else it
// needs, and the fixture adds the HTTP output to the local collector, path.data, path.logs and a
// quiet metrics log unless the test sets `output_yaml` itself:
//
//   TEST_F(MyTest, LinesArrive) {
//     WriteConfig(LogInput("*.log"));
//     e2e::WriteFile(log("a.log"), "one\ntwo\n");
//     auto agent = StartAgent();
//     AwaitCount(2);
//     Stop(agent);
//     ExpectEachOnce(Collected(), "one\ntwo\n");
//   }
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/support/agent_env.h"

namespace e2e {

class AgentTest : public ::testing::Test {
 protected:
  AgentTest();
  // A background agent left by a failed launcher test does not outlive the test.
  void TearDown() override;

  // The settings the fixture writes around a test's own YAML; every member has its default, so
  // that a test names only what it changes: {.batch_size = 50}.
  struct ConfigOptions {
    int batch_size = 100;       // output.http.batch_size
    std::string http_extra{};   // further keys under output.http, each line indented by two spaces
    std::string output_yaml{};  // replaces the whole output.http section when not empty
    bool metrics_log = false;   // logging.metrics.enabled
  };

  // Writes kestrup.yml: "kestrup.inputs:" with `inputs` (list items indented by two spaces) when
  // `inputs` is not empty, the output, path.data, path.logs, the metrics log switch, then `extra`
  // (top-level YAML).
  void WriteConfig(const std::string& inputs, const std::string& extra = "");
  void WriteConfig(const std::string& inputs, const std::string& extra,
                   const ConfigOptions& options);
  // One list item of a log input over logs/<glob> with fast scanning and back-off, followed by the
  // given keys (each line indented by four spaces).
  std::string LogInput(const std::string& glob, const std::string& keys = "") const;

  // Starts the agent in the working directory: `skarvel run -e` and `extra_args`.
  std::unique_ptr<Process> StartAgent(std::vector<std::string> extra_args = {},
                                      std::map<std::string, std::string> env = {},
                                      std::string stdin_text = "");
  // SIGTERM, then expects exit status 0 (the agent's standard error is shown otherwise).
  void Stop(std::unique_ptr<Process>& agent);
  // Runs the program to its end in the working directory (commands that do not ship).
  int Skarvel(std::vector<std::string> args, std::string* out, std::string* err,
              std::string stdin_text = "", std::map<std::string, std::string> env = {});

  // What the collector received: event lines, their "message" values, the parsed events.
  std::vector<std::string> Lines() const { return collector_.Lines(); }
  std::vector<std::string> Collected() const { return Messages(collector_.Lines()); }
  std::vector<nlohmann::json> Events() const;
  bool HasMessage(const std::string& message) const;

  // Waits (fatally failing the test on time-out) until the collector holds at least `n` events.
  void AwaitCount(size_t n, std::chrono::seconds timeout = std::chrono::seconds(60));
  // Whether the registry's offset of `path` reaches exactly `offset` in time.
  bool AwaitRegistry(const std::string& path, int64_t offset,
                     std::chrono::seconds timeout = std::chrono::seconds(60));
  // Waits until the collector holds `n` events and the registry's offset of every path in
  // `sizes` equals its size.
  void AwaitShipped(size_t n, const std::map<std::string, int64_t>& sizes);
  // Expects each line of `expected` exactly once in `got`.
  static void ExpectEachOnce(const std::vector<std::string>& got, const std::string& expected);

  std::string data() const { return data_; }
  std::string log(const std::string& name) const { return dir_ / ("logs/" + name); }
  std::string registry_file() const { return data_ + "/registry/kestrup/data.json"; }
  // The tail of the agent's standard error, for failure messages.
  static std::string ErrTail(Process& agent, size_t bytes = 6000);

  TempDir dir_;
  std::string data_ = dir_ / "data";
  LocalCollector collector_{dir_.path()};
};

// A port on 127.0.0.1 that was free a moment ago: TCP, or UDP with SOCK_DGRAM.
int FreePort(int type = SOCK_STREAM);

// The body of a GET on 127.0.0.1:port, or an empty text when nothing answers.
std::string HttpGet(int port, const std::string& path);
// The integer at a JSON pointer ("/libtorva/output/events/acked") of a stats document, or `missing`
// when the document does not hold one there (yet: the agent registers its metrics as it starts).
int64_t StatInt(const nlohmann::json& stats, const std::string& pointer, int64_t missing = -1);

// Resident memory of a process in KiB (0 when it is gone).
int64_t RssKiB(pid_t pid);
// The highest resident memory the process has had so far, in KiB (0 when it is gone).
int64_t PeakRssKiB(pid_t pid);

// Whether this build runs under a sanitizer (ASan, TSan, MSan). The agent then
// keeps the sanitizer's allocator instead of jemalloc.
bool SanitizerBuild();

// Whether the agent's resident memory says anything about its own bounds.
// False in sanitizer builds: shadow memory and the quarantine of freed blocks
// dominate what the kernel reports there.
bool MemoryBoundsApply();

}  // namespace e2e
