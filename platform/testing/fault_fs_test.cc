// Durable writes under injected disk faults: whatever fails, the target keeps its old content and
// no temporary file is left behind; short writes are completed.
#include "platform/testing/fault_fs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace platform::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a missing target shows up as a failed
// comparison.
std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class FaultFsTest : public ::testing::Test {
 protected:
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the test body runs.
  void SetUp() override { std::ofstream(target_) << "old content"; }
  platform::testing::TempDir dir_{"fault_fs_test"};
  // Initialized from `dir_`, so it must stay declared after it.
  std::string target_ = dir_ / "data.json";
  FaultFileSystem fs_;
};

TEST_F(FaultFsTest, FailedReplaceLeavesTargetAndNoTemporaryFile) {
  struct Case {
    const char* name;
    Fault fault;
    const char* error;  // part of the error text
  } cases[] = {
      {"disk full on write", {.op = FaultOp::kWrite, .err = ENOSPC}, "No space left on device"},
      {"I/O error on write", {.op = FaultOp::kWrite, .err = EIO}, "Input/output error"},
      {"I/O error on sync", {.op = FaultOp::kSync, .err = EIO}, "sync"},
      {"open refused", {.op = FaultOp::kOpen, .err = EACCES}, "Permission denied"},
      {"rename fails", {.op = FaultOp::kRename, .err = EXDEV}, "rename"},
      {"second write fails", {.op = FaultOp::kWrite, .skip = 1, .err = ENOSPC}, "No space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.Clear();
    // The case's rule goes in before the short-write rule and therefore wins when both match. With
    // skip 1, the first write only counts that rule down and falls through to the short write; the
    // second write then gets ENOSPC.
    fs_.Inject(c.fault);
    // Short writes force a second write, so "second write fails" fails part-way through.
    fs_.Inject({.op = FaultOp::kWrite, .times = 1, .short_write = true});
    Status st = ReplaceFileDurable(fs_, target_, std::string(10000, 'n'));
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
    EXPECT_EQ(Read(target_), "old content");
    EXPECT_FALSE(std::filesystem::exists(target_ + ".new"));
  }
}

TEST_F(FaultFsTest, ShortWritesAreCompleted) {
  fs_.Inject({.op = FaultOp::kWrite, .times = 5, .short_write = true});
  const std::string data(100000, 'x');
  ASSERT_TRUE(ReplaceFileDurable(fs_, target_, data, {.write = {}, .keep_old = true}).ok());
  EXPECT_EQ(Read(target_), data);
  EXPECT_EQ(Read(target_ + ".old"), "old content");
  // All five short writes were used up, so the writer carried on after each of them instead of
  // taking a partial count for the end.
  EXPECT_EQ(fs_.injected(), 5);
}

TEST_F(FaultFsTest, RulesMatchPathsAndRunOut) {
  // The target's name does not contain "other", so this rule stays unused and the write of "a"
  // succeeds.
  fs_.Inject({.op = FaultOp::kWrite, .path_contains = "other", .err = ENOSPC});
  EXPECT_TRUE(WriteFileDurable(fs_, target_, "a").ok());
  // Each failed call below uses up one of the two faults, so "b" and "c" fail and "d" goes
  // through.
  fs_.Inject({.op = FaultOp::kWrite, .path_contains = "data", .times = 2, .err = EIO});
  EXPECT_FALSE(WriteFileDurable(fs_, target_, "b").ok());
  EXPECT_FALSE(WriteFileDurable(fs_, target_, "c").ok());
  EXPECT_TRUE(WriteFileDurable(fs_, target_, "d").ok());
  EXPECT_EQ(Read(target_), "d");
}

}  // namespace
}  // namespace platform::testing
