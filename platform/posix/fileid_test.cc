/*
 * Tests file identity and stat facts against real files in a temporary directory. The cases cover
 * hard links, renames, symbolic links, a missing path and a file removed while a descriptor is
 * still open on it.
 */
#include "platform/fileid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

class FileIdTest : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& content = "x") {
    std::string p = dir_ / name;
    std::ofstream(p) << content;
    return p;
  }
  platform::testing::TempDir dir_{"fileid_test"};
};

TEST_F(FileIdTest, IdentityFollowsTheFileNotTheName) {
  std::string a = Make("a.log", "hello");
  std::string b = Make("b.log");
  std::string link = dir_ / "a.link";
  // A hard link is a second name for the same inode, so both names must report one identity, while
  // b.log, which exists at the same time, must differ.
  ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);

  auto ia = StatPath(a), ib = StatPath(b), il = StatPath(link);
  ASSERT_TRUE(ia.ok() && ib.ok() && il.ok());
  EXPECT_EQ(ia->id, il->id);
  EXPECT_NE(ia->id, ib->id);
  EXPECT_EQ(ia->name, "a.log");
  EXPECT_EQ(ia->size, 5);
  EXPECT_TRUE(ia->regular);

  struct stat st;
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  // Joining the halves must give back the inode number; the next check makes sure that no high
  // bits leaked into the low half.
  EXPECT_EQ((ia->id.idxhi << 32) | ia->id.idxlo, static_cast<uint64_t>(st.st_ino));
  EXPECT_LE(ia->id.idxlo, 0xffffffffu);
  EXPECT_EQ(ia->id.vol, static_cast<uint64_t>(st.st_dev));

  // A rename keeps the identity.
  std::string moved = dir_ / "moved.log";
  ASSERT_EQ(::rename(a.c_str(), moved.c_str()), 0);
  EXPECT_EQ(StatPath(moved)->id, ia->id);
}

TEST_F(FileIdTest, StatErrorsAndKinds) {
  auto missing = StatPath(dir_ / "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().code(), Code::kNotFound);
  auto d = StatPath(dir_.path());
  ASSERT_TRUE(d.ok());
  EXPECT_TRUE(d->directory);
  EXPECT_FALSE(d->regular);

  std::string target = Make("t");
  std::string sym = dir_ / "sym";
  ASSERT_EQ(::symlink(target.c_str(), sym.c_str()), 0);
  // StatPath follows the link to its regular target; LstatPath describes the link itself, which is
  // not a regular file.
  EXPECT_TRUE(StatPath(sym)->regular);
  EXPECT_FALSE(LstatPath(sym)->regular);
}

TEST_F(FileIdTest, DeletedWhileOpen) {
  std::string p = Make("gone.log");
  int fd = ::open(p.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(DeletedWhileOpen(fd));
  auto before = StatFd(fd, p);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->id, StatPath(p)->id);
  EXPECT_EQ(before->links, 1u);
  // The open descriptor keeps the inode alive after its last name is gone, so fstat still succeeds
  // and reports 0 links.
  ASSERT_EQ(::unlink(p.c_str()), 0);
  EXPECT_TRUE(DeletedWhileOpen(fd));
  EXPECT_EQ(StatFd(fd, p)->links, 0u);
  ::close(fd);
  EXPECT_FALSE(DeletedWhileOpen(-1));
}

}  // namespace
}  // namespace platform
