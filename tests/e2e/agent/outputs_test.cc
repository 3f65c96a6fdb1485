// The console and file outputs on the real program: what reaches standard output or the files, for
// each codec, and the file output's rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "tests/e2e/support/agent_test.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// JSON lines {"n": i, "msg": "m<i>", "tag": "<b>&"} for i in [0, count).
std::string JsonLines(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    out += json{{"n", i}, {"msg", "m" + std::to_string(i)}, {"tag", "<b>&"}}.dump() + "\n";
  }
  return out;
}

// The agent reads logs/*.log to the end and writes through the output a test names.
class OutputsTest : public e2e::AgentTest {
 protected:
  void WriteOutput(const std::string& output_yaml) {
    ConfigOptions options;
    options.output_yaml = output_yaml;
    WriteConfig(LogInput("*.log", "    close_eof: true\n    json.keys_under_root: false\n"), "",
                options);
  }

  // Runs the agent until every line is done; returns its standard output.
  std::string RunOnce() {
    std::string out, err;
    EXPECT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 0) << err;
    return out;
  }
};

TEST_F(OutputsTest, ConsolePrintsOneJsonDocumentPerEvent) {
  const std::string lines = JsonLines(300);
  e2e::WriteFile(log("a.log"), lines);
  WriteOutput("output.console: {}\n");
  const std::vector<std::string> printed = e2e::SplitLines(RunOnce());
  const std::vector<std::string> input = e2e::SplitLines(lines);
  ASSERT_EQ(printed.size(), input.size());
  for (size_t i = 0; i < printed.size(); ++i) {
    const json doc = json::parse(printed[i]);
    EXPECT_EQ(doc["json"], json::parse(input[i])) << printed[i];
    EXPECT_EQ(doc["@metadata"]["torva"], "kestrup");
    EXPECT_EQ(doc["@metadata"]["type"], "_doc");
    EXPECT_TRUE(doc["@timestamp"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(doc["log"]["file"]["path"], log("a.log"));
  }
  // By default <, > and & are written as they are.
  EXPECT_NE(printed[0].find(R"("tag":"<b>&")"), std::string::npos) << printed[0];
}

TEST_F(OutputsTest, ConsoleWithTheFormatCodecPrintsExactlyTheFormattedText) {
  e2e::WriteFile(log("a.log"), JsonLines(200));
  WriteOutput(
      "output.console.codec.format.string: '%{[json.msg]} n=%{[json.n]} %{[json.none]:-} "
      "%{[json.tag]}'\n");
  std::string want;
  for (int i = 0; i < 200; ++i)
    want += "m" + std::to_string(i) + " n=" + std::to_string(i) + " - <b>&\n";
  EXPECT_EQ(RunOnce(), want);
}

// The files rotate before a line would pass rotate_every_kb, at most number_of_files exist, every
// line is one whole document, and the files kept hold the newest lines in order.
TEST_F(OutputsTest, FileOutputRotatesAndKeepsTheNewestFiles) {
  const int count = 400;
  e2e::WriteFile(log("a.log"), JsonLines(count));
  WriteOutput(
      "output.file:\n"
      "  path: " +
      dir_.path() +
      "/out\n"
      "  rotate_every_kb: 4\n"
      "  number_of_files: 3\n");
  EXPECT_EQ(RunOnce(), "");

  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_ / "out")) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"kestrup", "kestrup.1", "kestrup.2"}));
  std::vector<int> seen;
  for (const char* name : {"kestrup.2", "kestrup.1", "kestrup"}) {
    const std::string text = e2e::ReadFile(dir_ / "out/" + name);
    EXPECT_LE(text.size(), 4096u) << name;
    ASSERT_TRUE(text.ends_with('\n')) << name;
    for (const std::string& line : e2e::SplitLines(text)) {
      const json doc = json::parse(line);  // a torn line would throw here
      seen.push_back(doc["json"]["n"].get<int>());
    }
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), count - 1);
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1);
  // Three files of about 4 KiB hold far fewer than all lines: rotation dropped the oldest.
  EXPECT_LT(seen.size(), static_cast<size_t>(count));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "out/kestrup").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(OutputsTest, BadOutputSettingsStopTheStart) {
  struct Case {
    const char* output;
    const char* error;
  };
  const Case cases[] = {
      {"output.file.number_of_files: 1\n",
       "The number_of_files to keep should be between 2 and 1024"},
      {"output.console.codec.format.string: '%{[a'\n", "missing closing '}'"},
      {"output.console.codec.xml: {}\n",
       "console output initialization failed with: 'xml' output codec is not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    WriteOutput(c.output);
    std::string out, err;
    EXPECT_EQ(Skarvel({"run", "--once", "-e"}, &out, &err), 1);
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

}  // namespace
