// The container input on the real program: JSON-file and CRI logs whose messages the runtime split
// arrive whole with their stream and time, and a killed agent resumes from the registry.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::RegistryOffset;

class ContainerTest : public e2e::AgentTest {
 protected:
  // `keys` is appended as it is, so each extra line needs four spaces of indent and a newline, as
  // in "    close_eof: true\n".
  std::string ContainerInput(const std::string& keys = "") const {
    return "  - type: container\n    paths: [" + dir_.path() +
           "/logs/containers/*/*.log]\n    scan_frequency: 100ms\n    backoff: 10ms\n"
           "    max_backoff: 50ms\n" +
           keys;
  }
  std::string ContainerLog(const std::string& id) const {
    std::filesystem::create_directories(dir_ / ("logs/containers/" + id));
    return dir_ / ("logs/containers/" + id + "/" + id + "-json.log");
  }
};

std::string JsonLine(const std::string& log, const std::string& stream, const std::string& time) {
  // `log` goes in without escaping, so a newline in the message has to be passed as a backslash
  // and an n. The real newline at the end closes the line of the file.
  return R"({"log":")" + log + R"(","stream":")" + stream + R"(","time":")" + time + "\"}\n";
}

TEST_F(ContainerTest, SplitMessagesArriveWholeWithTheirStreamAndTime) {
  const std::string json_log = ContainerLog("aaa"), cri_log = ContainerLog("bbb");
  // "first " lacks the closing newline, so it is a part that "half\n" completes. In the CRI text
  // below, P marks a part and F the line that ends the message.
  const std::string json_text = JsonLine("first ", "stdout", "2024-05-01T10:00:00.5Z") +
                                JsonLine("half\\n", "stdout", "2024-05-01T10:00:01.25Z") +
                                JsonLine("to stderr\\n", "stderr", "2024-05-01T10:00:02Z");
  const std::string cri_text =
      "2024-05-01T11:00:00.123456789Z stdout P part a \n"
      "2024-05-01T11:00:01.5Z stdout F part b\n"
      "2024-05-01T11:00:02Z stderr F whole line\n";
  e2e::WriteFile(json_log, json_text);
  e2e::WriteFile(cri_log, cri_text);
  // The console prints whole events, time stamp included; the pass ends at the files' ends.
  WriteConfig(ContainerInput("    close_eof: true\n"), "", {.output_yaml = "output.console: {}\n"});
  std::string out, err;
  ASSERT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 0) << err.substr(0, 6000);
  // An offset equal to the file's size means that the whole file was acknowledged, split messages
  // included.
  EXPECT_EQ(RegistryOffset(data_, json_log), static_cast<int64_t>(json_text.size()));
  EXPECT_EQ(RegistryOffset(data_, cri_log), static_cast<int64_t>(cri_text.size()));

  struct Want {
    std::string stream;
    std::string time_prefix;
  };
  // Six lines make four messages. A joined message carries the time of its last part: "first half"
  // has 10:00:01.25, not 10:00:00.5. Only a prefix is compared, so further digits in the printed
  // time do not matter.
  const std::map<std::string, Want> want = {
      {"first half", {"stdout", "2024-05-01T10:00:01.25"}},
      {"to stderr", {"stderr", "2024-05-01T10:00:02.000"}},
      {"part a part b", {"stdout", "2024-05-01T11:00:01.5"}},
      {"whole line", {"stderr", "2024-05-01T11:00:02.000"}},
  };
  const std::vector<std::string> printed = e2e::SplitLines(out);
  ASSERT_EQ(printed.size(), want.size()) << out;
  for (const std::string& line : printed) {
    const auto e = nlohmann::json::parse(line);
    const std::string message = e.value("message", "");
    auto it = want.find(message);
    ASSERT_NE(it, want.end()) << e.dump();
    EXPECT_EQ(e.value("stream", ""), it->second.stream) << e.dump();
    EXPECT_TRUE(e.value("@timestamp", "").starts_with(it->second.time_prefix)) << e.dump();
    EXPECT_EQ(e["input"]["type"], "container");
  }
}

TEST_F(ContainerTest, KilledAgentResumesFromTheRegistry) {
  const std::string path = ContainerLog("ccc");
  const int kMessages = 200000;
  std::string text;
  // Rises with each message, as the binary search below requires. A split message has a single
  // entry, behind its second line, so an offset between its two halves is not in the list.
  std::vector<int64_t> ends;  // the offset just behind each message
  for (int i = 0; i < kMessages; ++i) {
    const std::string n = std::to_string(i);
    if (i % 10 == 0) {  // split by the runtime into two lines
      text += JsonLine("message " + n + " ", "stdout", "2024-05-01T10:00:00Z");
      text += JsonLine("continued\\n", "stdout", "2024-05-01T10:00:00Z");
    } else {
      text += JsonLine("message " + n + "\\n", "stdout", "2024-05-01T10:00:00Z");
    }
    ends.push_back(static_cast<int64_t>(text.size()));
  }
  e2e::WriteFile(path, text);
  // With 200 messages to a batch, the 200000 messages take at least 1000 batches, which leaves
  // room to kill the agent between the first acknowledgement and the last.
  WriteConfig(ContainerInput(), "", {.batch_size = 200});
  auto agent = StartAgent();
  const int64_t size = static_cast<int64_t>(text.size());
  ASSERT_TRUE(e2e::WaitFor([&] { return RegistryOffset(data_, path) >= size / 4; },
                           std::chrono::seconds(120)))
      << ErrTail(*agent);
  agent->Signal(SIGKILL);
  // A process ended by a signal is reported as 128 plus the signal's number, here 137.
  ASSERT_EQ(agent->Wait(), 128 + SIGKILL);
  // Read only after the agent is gone, so the value can no longer move; the comparisons below
  // depend on that.
  const int64_t acked = RegistryOffset(data_, path);
  const size_t collected_at_kill = collector_.Lines().size();
  ASSERT_LT(acked, size) << "the kill came too late";
  // The registry only ever stands behind a whole message.
  EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), acked)) << acked;

  agent = StartAgent();
  ASSERT_TRUE(AwaitRegistry(path, size, std::chrono::seconds(120))) << ErrTail(*agent);
  Stop(agent);

  std::map<std::string, int> seen;
  for (const auto& m : Collected()) ++seen[m];
  for (int i = 0; i < kMessages; ++i) {
    const std::string m = "message " + std::to_string(i) + (i % 10 == 0 ? " continued" : "");
    auto it = seen.find(m);
    // Each message must arrive, but one that ends behind the acknowledged offset may come twice:
    // it can have been sent before the kill without the registry having recorded it.
    ASSERT_NE(it, seen.end()) << m << " is missing";
    // What the registry held at the kill is never read again.
    if (ends[i] <= acked) {
      ASSERT_EQ(it->second, 1) << m << " was read again";
    }
  }
  // Shows that the first agent had delivered something, so the second run really was a
  // continuation.
  EXPECT_GE(collected_at_kill, 1u);
}

}  // namespace
