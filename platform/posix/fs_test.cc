/*
 * Checks the durable write, the file replacement and the parent-path helper against real files.
 * The fixture tests work in a temporary directory and look at the results through two small
 * helpers that read content and mode straight from the file system, so a check does not depend on
 * the code under test.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

std::string Read(const std::string& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

uint32_t Perm(const std::string& p) {
  struct stat st;
  // A failed stat gives a value outside the 07777 mask, so it cannot equal an expected mode.
  if (::stat(p.c_str(), &st) != 0) return 0xffffffff;
  return st.st_mode & 07777;
}

class FsyncTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"fsync_test"};
};

TEST_F(FsyncTest, WriteReplacesContentAndEnforcesMode) {
  std::string p = dir_ / "f";
  // Longer than "new", so leftover bytes would show if the write did not truncate.
  std::ofstream(p) << "a much longer earlier content";
  ASSERT_EQ(::chmod(p.c_str(), 0644), 0);
  for (bool sync : {false, true}) {
    ASSERT_TRUE(WriteFileDurable(p, "new", {.perm = 0600, .sync_writes = sync}).ok());
    EXPECT_EQ(Read(p), "new");
    EXPECT_EQ(Perm(p), 0600u);
  }
  // The parent directory does not exist, and the write does not create it.
  EXPECT_FALSE(WriteFileDurable(dir_ / "missing/f", "x").ok());
}

TEST_F(FsyncTest, ReplaceKeepsOldAndNeverLosesTarget) {
  struct Case {
    const char* name;
    bool target_exists;
    bool source_exists;
    bool ok;
    const char* target_after;
    const char* old_after;  // nullptr: no .old file
  } cases[] = {
      {"replace existing", true, true, true, "new", "old"},
      {"create target", false, true, true, "new", nullptr},
      {"missing source keeps target", true, false, false, "old", "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    std::string target = dir_ / "data.json", source = dir_ / "data.json.new";
    // A backup from an earlier round is in place each time; it must give way to the current
    // target, or vanish when there is no target to keep.
    std::ofstream(target + ".old") << "stale";
    if (c.target_exists) std::ofstream(target) << "old";
    if (c.source_exists) std::ofstream(source) << "new";
    Status st = ReplaceFileKeepOld(target, source);
    EXPECT_EQ(st.ok(), c.ok) << st.message();
    EXPECT_EQ(Read(target), c.target_after);
    EXPECT_EQ(std::filesystem::exists(target + ".old"), c.old_after != nullptr);
    if (c.old_after) {
      EXPECT_EQ(Read(target + ".old"), c.old_after);
    }
    if (c.ok) {
      EXPECT_FALSE(std::filesystem::exists(source));
    }
  }
}

TEST(DirNameTest, Table) {
  std::pair<const char*, const char*> cases[] = {
      {"/a/b/c", "/a/b"}, {"c", "."}, {"/c", "/"}, {"a/b", "a"}};
  for (auto [in, want] : cases) EXPECT_EQ(DirName(in), want) << in;
}

}  // namespace
}  // namespace platform
