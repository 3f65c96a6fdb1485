/*
 * Checks who gets the data directory lock and how a refusal is worded, using a temporary directory
 * for each test.
 */
#include "libtorva/cmd/instance/datalock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/testing/temp_dir.h"

namespace torva::cmd::instance {
namespace {

TEST(LockDataPathTest, SecondOwnerIsRefusedWithTheUsersText) {
  platform::testing::TempDir dir;
  auto first = LockDataPath(dir.path(), "kestrup");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ((*first)->path(), dir.Join("kestrup.lock"));
  // `first` is still in scope and holds the lock, so this attempt is refused even within one
  // process.
  auto second = LockDataPath(dir.path(), "kestrup");
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "data path already locked by another torva");
  struct stat st;
  EXPECT_EQ(stat(dir.Join("kestrup.lock").c_str(), &st), 0);
  // Another agent name is another lock.
  EXPECT_TRUE(LockDataPath(dir.path(), "other").ok());
}

TEST(LockDataPathTest, MissingDirectoryIsALockFailure) {
  platform::testing::TempDir dir;
  auto lock = LockDataPath(dir.Join("missing"), "kestrup");
  ASSERT_FALSE(lock.ok());
  // rfind with position 0 is a starts-with test; the cause after the prefix is left open.
  EXPECT_EQ(lock.status().message().rfind("unable to lock data path: ", 0), 0u)
      << lock.status().message();
}

}  // namespace
}  // namespace torva::cmd::instance
