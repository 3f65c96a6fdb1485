/*
 * Exercises file identity and opening on real files in a temporary directory. Files are renamed,
 * recreated and deleted between the checks, so the order of the steps matters. One descriptor
 * stays open through the second half to show that it follows the file and not its name.
 */
#include "kestrup/input/file/state_os.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace kestrup::input::file {
namespace {

class StateOSTest : public ::testing::Test {
 protected:
  platform::testing::TempDir dir_{"state_os_test"};
};

TEST(StateOSText, DecimalJoinedByHyphens) {
  EXPECT_EQ((StateOS{3, 241, 2847569920}).String(), "3-241-2847569920");
  // The largest 64-bit value must print unsigned, not as -1.
  EXPECT_EQ((StateOS{0, 0, 18446744073709551615ull}).String(), "0-0-18446744073709551615");
}

TEST_F(StateOSTest, SameFileFollowsRenamesNotNames) {
  std::string a = dir_ / "a.log", b = dir_ / "b.log";
  std::ofstream(a) << "a";
  std::ofstream(b) << "b";
  auto info = platform::StatPath(a);
  ASSERT_TRUE(info.ok());
  EXPECT_TRUE(IsSameFile(a, *info));
  EXPECT_FALSE(IsSameFile(b, *info));
  std::string moved = dir_ / "moved.log";
  ASSERT_EQ(::rename(a.c_str(), moved.c_str()), 0);
  EXPECT_TRUE(IsSameFile(moved, *info));
  EXPECT_FALSE(IsSameFile(a, *info));  // the old name is gone: stat fails
  // A new file under the old name is another file.
  std::ofstream(a) << "new";
  // moved.log still exists and occupies the old index, so the new file cannot have been given the
  // same one.
  EXPECT_FALSE(IsSameFile(a, *info));
}

TEST_F(StateOSTest, ReadOpenAndRemoved) {
  auto empty = ReadOpen("");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message().rfind("File '' not found. Error: ", 0), 0u);

  auto missing = ReadOpen(dir_ / "none");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("Error creating file '" + dir_ / "none" + "': ", 0),
            0u);

  std::string p = dir_ / "x.log";
  std::ofstream(p) << "line\n";
  auto fd = ReadOpen(p);
  ASSERT_TRUE(fd.ok()) << fd.status().message();
  EXPECT_FALSE(IsRemoved(*fd));
  // Other writers and renamers are not blocked by the open reader.
  std::ofstream(p, std::ios::app) << "more\n";
  ASSERT_EQ(::rename(p.c_str(), (p + ".1").c_str()), 0);
  // A rename leaves the file with a name, so it does not count as removed; only the unlink below
  // takes the last one away.
  EXPECT_FALSE(IsRemoved(*fd));
  ASSERT_EQ(::unlink((p + ".1").c_str()), 0);
  EXPECT_TRUE(IsRemoved(*fd));
  char buf[16];
  // The 5 bytes of "line\n" and the 5 appended later: the data stays readable through the
  // descriptor after the unlink.
  EXPECT_EQ(::read(*fd, buf, sizeof buf), 10);
  ::close(*fd);
  EXPECT_FALSE(IsRemoved(-1));
}

}  // namespace
}  // namespace kestrup::input::file
