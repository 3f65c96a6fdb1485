// The real agent reading files the way they are written in practice: rotation by rename and by
// copy-and-truncate, lines still being written, other encodings, huge and binary content,
// multi-line messages, and a stop in the middle of a large file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::NumberedLines;
using e2e::RegistryOffset;

// The fixture's defaults: a log input per test, batches of 100 to the local collector.
class FilesTest : public e2e::AgentTest {};

TEST_F(FilesTest, TheCollectorGetsEachLinesObjectInItsEncodedForm) {
  WriteConfig(LogInput("j.log", "    json.keys_under_root: false\n"));
  // Keys sorted, the last of equal keys counting, nulls in objects dropped (kept in arrays),
  // floats with six decimals, integers beyond 64-bit signed as floats, strings re-escaped. The
  // objects of two or more members travel as their text and are written from it; the one with a
  // single member is built as a map: both must come out alike.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"b":2,"a":1})", R"({"a":1,"b":2})"},
      {R"({"k":1,"k":{"z":null,"y":1.5},"n":null})", R"({"k":{"y":1.500000}})"},
      {R"({"s":"\u00e9\t\"","l":[null,2e2,-0.25],"u":18446744073709551615})",
       "{\"l\":[null,200.000000,-0.250000],\"s\":\"\xc3\xa9\\t\\\"\","
       "\"u\":18446744073709551616.000000}"},
      {R"({"only":{"y":null,"x":0.1}})", R"({"only":{"x":0.100000}})"},
  };
  std::string text;
  for (const auto& [line, sent] : cases) text += line + "\n";
  e2e::WriteFile(log("j.log"), text);
  auto agent = StartAgent();
  AwaitCount(std::size(cases));
  Stop(agent);
  const std::vector<std::string> got = collector_.Lines();
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].second) << cases[i].first;
}

TEST_F(FilesTest, RotationByRenameAndByCopyTruncateLosesNoLine) {
  WriteConfig(LogInput("*.log"));
  const std::string r1 = NumberedLines("rename", 0, 300), c1 = NumberedLines("copy", 0, 300);
  e2e::WriteFile(log("rename.log"), r1);
  e2e::WriteFile(log("copy.log"), c1);
  auto agent = StartAgent();
  AwaitCount(600);

  // logrotate's create mode: the old file moves away (out of the glob), a new one takes its name.
  // Lines still written to the old file after the move are read from it too.
  const std::string r_old_tail = NumberedLines("rename", 300, 320);
  e2e::AppendFile(log("rename.log"), r_old_tail.substr(0, r_old_tail.size() / 2));
  ASSERT_EQ(::rename(log("rename.log").c_str(), log("rename.log.1").c_str()), 0);
  e2e::AppendFile(log("rename.log.1"), r_old_tail.substr(r_old_tail.size() / 2));
  const std::string r2 = NumberedLines("rename", 320, 500);
  e2e::WriteFile(log("rename.log"), r2);

  // copytruncate: the content is copied away, the file is cut to zero and written anew.
  e2e::WriteFile(log("copy.log.1"), e2e::ReadFile(log("copy.log")));
  ASSERT_EQ(::truncate(log("copy.log").c_str(), 0), 0);
  const std::string c2 = NumberedLines("copy", 300, 350);
  e2e::AppendFile(log("copy.log"), c2);

  AwaitCount(600 + 20 + 180 + 50);
  Stop(agent);
  ExpectEachOnce(Collected(), r1 + r_old_tail + r2 + c1 + c2);
}

TEST_F(FilesTest, LineWithoutItsEndWaitsUntilComplete) {
  WriteConfig(LogInput("*.log"));
  e2e::WriteFile(log("p.log"), "first\nsecond half-");
  auto agent = StartAgent();
  AwaitCount(1);
  // A marker in another file proves the agent has been reading meanwhile.
  e2e::WriteFile(log("marker.log"), "marker\n");
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("marker"); }));
  ASSERT_TRUE(AwaitRegistry(log("p.log"), 6));
  EXPECT_EQ(Collected().size(), 2u) << "an incomplete line was sent";
  e2e::AppendFile(log("p.log"), "written\n");
  AwaitCount(3);
  Stop(agent);
  EXPECT_TRUE(HasMessage("second half-written"));
}

TEST_F(FilesTest, OtherEncodingsArriveAsUtf8) {
  WriteConfig(LogInput("*.u16", "    encoding: utf-16le-bom\n") +
              LogInput("*.latin1", "    encoding: iso8859-1\n"));
  // "Grüße, €5\n" twice in UTF-16LE with a byte-order mark; "Größe: 5°\n" in ISO 8859-1.
  std::string u16 = "\xff\xfe";
  const std::u16string text = u"Gr\u00fc\u00dfe, \u20ac5\nzweite Zeile\n";
  for (char16_t c : text) {
    u16.push_back(static_cast<char>(c & 0xff));
    u16.push_back(static_cast<char>(c >> 8));
  }
  e2e::WriteFile(log("a.u16"), u16);
  e2e::WriteFile(log("b.latin1"),
                 "Gr\xf6\xdf"
                 "e: 5\xb0\n");
  auto agent = StartAgent();
  AwaitCount(3);
  Stop(agent);
  ExpectEachOnce(Collected(), "Gr\u00fc\u00dfe, \u20ac5\nzweite Zeile\nGr\u00f6\u00dfe: 5\u00b0\n");
}

TEST_F(FilesTest, HugeLineIsCutAndBinaryContentDoesNotStopTheAgent) {
  WriteConfig(LogInput("*.log"));
  std::string huge(11 * 1024 * 1024, 'x');
  e2e::WriteFile(log("huge.log"), huge + "\nafter huge\n");
  std::string binary;
  std::mt19937 rng(7);
  for (int i = 0; i < 200000; ++i) binary.push_back(static_cast<char>(rng() & 0xff));
  e2e::WriteFile(log("binary.log"), binary + "\nafter binary\n");
  auto agent = StartAgent();
  ASSERT_TRUE(e2e::WaitFor([&] { return HasMessage("after huge") && HasMessage("after binary"); }));
  int huge_events = 0;
  for (const auto& e : Events()) {
    const std::string m = e.value("message", "");
    if (m.size() > 1000 && m[0] == 'x') {
      ++huge_events;
      EXPECT_EQ(m.size(), 10485760u);
      EXPECT_EQ(e["log"]["flags"], nlohmann::json::array({"truncated"}));
    }
  }
  EXPECT_EQ(huge_events, 1);
  EXPECT_TRUE(agent->Running());
  // The registry moves past both files whole.
  ASSERT_TRUE(e2e::WaitFor([&] {
    return RegistryOffset(data(), log("huge.log")) == static_cast<int64_t>(huge.size() + 12) &&
           RegistryOffset(data(), log("binary.log")) == static_cast<int64_t>(binary.size() + 14);
  }));
  Stop(agent);
}

TEST_F(FilesTest, JavaStackTracesArriveAsOneEventEach) {
  WriteConfig(
      LogInput("*.log",
               "    multiline.pattern: '^[[:space:]]+(at|\\.{3})[[:space:]]+\\b|^Caused by:'\n"
               "    multiline.negate: false\n"
               "    multiline.match: after\n"
               "    multiline.timeout: 200ms\n"));
  const std::string trace1 =
      "Exception in thread \"main\" java.lang.IllegalStateException: boom\n"
      "    at com.example.App.run(App.java:42)\n"
      "    at com.example.App.main(App.java:7)\n"
      "Caused by: java.io.IOException: disk\n"
      "    at com.example.Io.read(Io.java:9)\n"
      "    ... 2 more";
  const std::string trace2 =
      "java.lang.NullPointerException\n"
      "    at com.example.Other.f(Other.java:1)";
  e2e::WriteFile(log("java.log"), "plain before\n" + trace1 + "\n" + trace2 + "\nplain after\n");
  auto agent = StartAgent();
  AwaitCount(4);
  Stop(agent);
  auto got = Collected();
  EXPECT_EQ(got, (std::vector<std::string>{"plain before", trace1, trace2, "plain after"}));
}

TEST_F(FilesTest, StopInTheMiddleOfALargeFileResendsOnlyUnacknowledgedLines) {
  WriteConfig(LogInput("big.log"));
  const int kLines = 200000;
  e2e::WriteFile(log("big.log"), NumberedLines("big", 0, kLines));
  // Each batch (of at most 100 lines, at most 10 at once) is answered after 50 ms: shipping the
  // file takes at least 10 s however fast the agent is, and the stop comes in the middle.
  tools::collector::FaultRule paced;
  paced.fault.stall = std::chrono::milliseconds(50);
  paced.count = tools::collector::FaultRule::kAlways;
  collector_.collector().SetFaults(paced);
  auto agent = StartAgent();
  AwaitCount(kLines / 4);
  Stop(agent);
  collector_.collector().SetFaults(tools::collector::FaultRule{});
  const size_t before_restart = collector_.Lines().size();
  ASSERT_LT(before_restart, static_cast<size_t>(kLines)) << "the stop came too late to test";
  // Lines up to the registry's offset were acknowledged; the rest that arrived were not.
  const int64_t acked_offset = RegistryOffset(data(), log("big.log"));
  ASSERT_GT(acked_offset, 0);

  agent = StartAgent();
  ASSERT_TRUE(AwaitRegistry(log("big.log"),
                            static_cast<int64_t>(e2e::ReadFile(log("big.log")).size()),
                            std::chrono::seconds(120)));
  Stop(agent);

  std::map<std::string, int> seen;
  for (const auto& m : Collected()) ++seen[m];
  int64_t offset = 0;
  for (int i = 0; i < kLines; ++i) {
    const std::string line = "big line " + std::to_string(i);
    ASSERT_GE(seen[line], 1) << line << " is missing";
    EXPECT_LE(seen[line], 2) << line;
    // A line sent twice was unacknowledged at the stop: behind the registry's offset then.
    if (seen[line] == 2) {
      EXPECT_GE(offset, acked_offset) << line << " was acknowledged";
    }
    offset += static_cast<int64_t>(line.size()) + 1;
  }
}

}  // namespace
