// The real agent and the content of the files it follows: the lag it reports while the collector
// is away, files that get the identity of a file read before, files truncated in place and written
// again past the read offset, and registries written before content marks existed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/support/agent_test.h"

namespace {

using e2e::NumberedLines;
using e2e::RegistryOffset;

class FileContentTest : public e2e::AgentTest {
 protected:
  // The /stats document, or null while the endpoint does not answer.
  nlohmann::json Stats() const {
    return nlohmann::json::parse(e2e::HttpGet(port_, "/stats"), nullptr, false);
  }
  // kestrup.input.log.<key>, and the same key of every harvested file; -1 when absent.
  double Total(const std::string& key) const {
    auto j = Stats();
    if (!j.is_object()) return -1;
    auto v = j["kestrup"]["input"]["log"][key];
    return v.is_number() ? v.get<double>() : -1;
  }
  std::vector<double> PerFile(const std::string& key) const {
    std::vector<double> out;
    auto j = Stats();
    if (!j.is_object()) return out;
    auto files = j["kestrup"]["harvester"]["files"];
    if (!files.is_object()) return out;
    for (const auto& [id, f] : files.items()) {
      if (f.contains(key) && f[key].is_number()) out.push_back(f[key].get<double>());
    }
    return out;
  }
  std::string StatsText() const { return e2e::HttpGet(port_, "/stats"); }
  std::string WithStats() const {
    return "http.enabled: true\nhttp.port: " + std::to_string(port_) + "\n";
  }

  static uint64_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  int port_ = e2e::FreePort();
};

// While the collector is down the read lines wait for their acknowledgement: the lag in bytes and
// the age of the oldest waiting line grow; once it is back they fall to zero.
TEST_F(FileContentTest, LagGrowsWhileTheCollectorIsDownAndFallsToZeroAfter) {
  WriteConfig(LogInput("*.log"), WithStats());
  const std::string before = NumberedLines("lag", 0, 100), during = NumberedLines("lag", 100, 600);
  e2e::WriteFile(log("l.log"), before);
  auto agent = StartAgent();
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(100, {{log("l.log"), before.size()}}));
  ASSERT_TRUE(e2e::WaitFor([&] { return Total("lag_bytes") == 0; })) << StatsText();
  EXPECT_EQ(Total("oldest_unacked_age_seconds"), 0) << StatsText();

  collector_.Down();
  e2e::AppendFile(log("l.log"), during);
  // Everything appended is read and waits.
  ASSERT_TRUE(e2e::WaitFor([&] {
    return Total("lag_bytes") == static_cast<double>(during.size());
  })) << StatsText();
  ASSERT_TRUE(e2e::WaitFor([&] { return Total("oldest_unacked_age_seconds") >= 1; }))
      << StatsText();
  const std::vector<double> lag = PerFile("lag_bytes");
  ASSERT_EQ(lag.size(), 1u) << StatsText();
  EXPECT_EQ(lag[0], static_cast<double>(during.size()));
  EXPECT_EQ(PerFile("acked_offset"), std::vector<double>{static_cast<double>(before.size())});
  EXPECT_GE(PerFile("oldest_unacked_age_seconds").at(0), 1) << StatsText();

  collector_.Up();
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(600, {{log("l.log"), before.size() + during.size()}}));
  ASSERT_TRUE(e2e::WaitFor([&] {
    return Total("lag_bytes") == 0 && Total("oldest_unacked_age_seconds") == 0;
  })) << StatsText();
  EXPECT_EQ(PerFile("lag_bytes"), std::vector<double>{0});
  EXPECT_EQ(PerFile("acked_offset"),
            std::vector<double>{static_cast<double>(before.size() + during.size())});
  Stop(agent);
  ExpectEachOnce(Collected(), before + during);
}

// A fully shipped file is deleted and a new one gets its inode (and device) before the state of
// the old one is dropped: the new file is read from its start, whether it is shorter or longer
// than the old offset.
class InodeReuseTest : public FileContentTest, public ::testing::WithParamInterface<int> {};

TEST_P(InodeReuseTest, ANewFileWithAReusedInodeIsReadFromItsStart) {
  // States of deleted files stay, so the new file meets the old state for certain.
  WriteConfig(LogInput("*.log", "    close_eof: true\n    clean_removed: false\n"), WithStats());
  const std::string old_lines = NumberedLines("old", 0, 200);
  e2e::WriteFile(log("a.log"), old_lines);
  const uint64_t inode = Inode(log("a.log"));
  auto agent = StartAgent();
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(200, {{log("a.log"), old_lines.size()}}));
  // close_eof: the harvester lets the file go, so its inode is free once it is deleted.
  ASSERT_TRUE(e2e::WaitFor([&] {
    return e2e::StatInt(Stats(), "/kestrup/harvester/open_files") == 0;
  })) << StatsText();

  ::unlink(log("a.log").c_str());
  const int new_count = GetParam();
  const std::string new_lines = NumberedLines("new", 0, new_count);
  // Files that the glob does not match, in the same folder (where the file system looks for a free
  // inode first), until one gets the freed inode; then it takes the old name.
  std::string reused;
  std::vector<std::string> others;
  for (int i = 0; i < 500 && reused.empty(); ++i) {
    const std::string p = log("candidate" + std::to_string(i) + ".tmp");
    e2e::WriteFile(p, new_lines);
    if (Inode(p) == inode) {
      reused = p;
    } else {
      others.push_back(p);
    }
  }
  for (const auto& p : others) ::unlink(p.c_str());
  if (reused.empty()) {
    Stop(agent);
    GTEST_SKIP() << "the file system handed out no freed inode again";
  }
  ASSERT_EQ(::rename(reused.c_str(), log("a.log").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(200 + new_count, {{log("a.log"), new_lines.size()}}));
  Stop(agent);
  ExpectEachOnce(Collected(), old_lines + new_lines);
}

// Fewer bytes than the old offset, and more.
INSTANTIATE_TEST_SUITE_P(Sizes, InodeReuseTest, ::testing::Values(20, 400), [](const auto& info) {
  return info.param < 200 ? std::string("Shorter") : "Longer";
});

// copytruncate: the writer keeps its handle (appending), the file is copied away and truncated,
// and the writer appends more than before within a second. Every line appended after the
// truncation arrives, none twice.
TEST_F(FileContentTest, TruncatedAndWrittenPastTheOffsetLosesNoLine) {
  WriteConfig(LogInput("*.log"));
  const std::string path = log("app.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);
  auto write_all = [fd](const std::string& s) {
    ASSERT_EQ(::write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
  };
  const std::string first = NumberedLines("first", 0, 1000);
  const std::string second = NumberedLines("second", 0, 2000);
  auto agent = StartAgent();
  write_all(first);
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(1000, {{path, first.size()}}));

  std::filesystem::copy_file(path, path + ".1");
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  write_all(second);
  ::close(fd);
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(3000, {{path, second.size()}}));
  Stop(agent);
  ExpectEachOnce(Collected(), first + second);
  EXPECT_NE(agent->Stderr().find("File was truncated"), std::string::npos);
}

// A registry written before content marks existed (no "content" key) resumes every file where it
// stopped; the next write adds the marks.
TEST_F(FileContentTest, AnOlderRegistryResumesWhereItStopped) {
  WriteConfig(LogInput("*.log"));
  const std::string done = NumberedLines("r", 0, 50), rest = NumberedLines("r", 50, 120);
  e2e::WriteFile(log("r.log"), done + rest);
  struct stat st {};
  ASSERT_EQ(::stat(log("r.log").c_str(), &st), 0);
  std::filesystem::create_directories(data() + "/registry/kestrup");
  e2e::WriteFile(data() + "/registry/kestrup/meta.json", R"({"version": "0"})");
  const uint64_t ino = st.st_ino;
  e2e::WriteFile(registry_file(),
                 R"([{"source":")" + log("r.log") + R"(","offset":)" + std::to_string(done.size()) +
                     R"(,"timestamp":"2024-01-01T00:00:00Z","ttl":-1,"type":"log","meta":null,)"
                     R"("FileStateOS":{"idxhi":)" +
                     std::to_string(ino >> 32) + R"(,"idxlo":)" +
                     std::to_string(ino & 0xffffffffu) + R"(,"vol":)" +
                     std::to_string(static_cast<uint64_t>(st.st_dev)) + "}}]\n");
  auto agent = StartAgent();
  ASSERT_NO_FATAL_FAILURE(AwaitShipped(70, {{log("r.log"), done.size() + rest.size()}}));
  Stop(agent);
  ExpectEachOnce(Collected(), rest);
  auto registry = nlohmann::json::parse(e2e::ReadFile(registry_file()), nullptr, false);
  ASSERT_TRUE(registry.is_array() && registry.size() == 1) << registry.dump();
  EXPECT_EQ(registry[0]["content"]["head_len"], 1024) << registry.dump();
  // The tail mark lies within what this run read.
  const int64_t tail_end = registry[0]["content"].value("tail_end", int64_t{-1});
  EXPECT_GE(tail_end, static_cast<int64_t>(done.size())) << registry.dump();
  EXPECT_LE(tail_end, static_cast<int64_t>(done.size() + rest.size())) << registry.dump();
  EXPECT_EQ(registry[0]["content"]["tail_len"], 32) << registry.dump();
}

}  // namespace
