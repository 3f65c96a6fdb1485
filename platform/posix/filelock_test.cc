/*
 * Tests who may hold the lock and what happens to the file when it is released. RemoveAndUnlock
 * deletes the file, destruction leaves it in place, and either way the path can be locked again.
 */
#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

class FileLockTest : public ::testing::Test {
 protected:
  bool Exists() const {
    struct stat st;
    return stat(path_.c_str(), &st) == 0;
  }
  platform::testing::TempDir dir_{"filelock_test"};
  // Built from `dir_`, so it must stay declared after it.
  std::string path_ = dir_ / "agent.lock";
};

TEST_F(FileLockTest, SecondHolderIsRefusedUntilTheFirstReleases) {
  auto first = FileLock::TryLock(path_);
  ASSERT_TRUE(first.ok()) << first.status().message();
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Both attempts come from one process: the conflict arises between two separate opens of the
  // file.
  auto second = FileLock::TryLock(path_);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().code(), Code::kExists);
  // A refused attempt leaves the holder's file alone.
  EXPECT_TRUE(Exists());

  ASSERT_TRUE((*first)->RemoveAndUnlock().ok());
  EXPECT_FALSE(Exists());
  EXPECT_TRUE((*first)->RemoveAndUnlock().ok());  // a second call does nothing

  auto third = FileLock::TryLock(path_);
  EXPECT_TRUE(third.ok()) << third.status().message();
}

TEST_F(FileLockTest, DestructionReleasesTheLockButKeepsTheFile) {
  { ASSERT_TRUE(FileLock::TryLock(path_).ok()); }
  EXPECT_TRUE(Exists());
  EXPECT_TRUE(FileLock::TryLock(path_).ok());
}

TEST_F(FileLockTest, UnopenableFileIsNotReportedAsHeld) {
  // The parent directory does not exist, so the open itself fails; callers must be able to tell
  // this from a held lock.
  auto lock = FileLock::TryLock(dir_ / "missing/agent.lock");
  ASSERT_FALSE(lock.ok());
  EXPECT_NE(lock.status().code(), Code::kExists);
}

}  // namespace
}  // namespace platform
