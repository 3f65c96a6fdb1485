/*
 * Checks how paths are resolved, how empty directories are filled from home, and the error for a
 * data directory that can't be created.
 */
#include "libtorva/paths/paths.h"

#include <gtest/gtest.h>

namespace torva::paths {
namespace {

TEST(PathsTest, ResolveJoinsRelativeAndKeepsAbsolute) {
  Path p{"/h", "/c", "/d", "/l"};
  struct Case {
    FileType type;
    std::string in, want;
  } cases[] = {
      {FileType::kHome, "x", "/h/x"},
      {FileType::kConfig, "a/b.yml", "/c/a/b.yml"},
      {FileType::kData, "registry", "/d/registry"},
      {FileType::kLogs, "kestrup", "/l/kestrup"},
      {FileType::kData, "/abs/file", "/abs/file"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.Resolve(c.type, c.in), c.want) << c.in;
  EXPECT_EQ(p.String(), "Home path: [/h] Config path: [/c] Data path: [/d] Logs path: [/l]");
}

TEST(PathsTest, InitFillsFromHomeAndReportsUncreatableData) {
  Path p;
  // Home and data both name an existing directory, so the test leaves nothing behind.
  ASSERT_TRUE(p.InitPaths(Path{"/tmp", "", "/tmp", ""}).ok());
  EXPECT_EQ(p.config, "/tmp");
  EXPECT_EQ(p.logs, "/tmp/logs");
  // /proc/version is a regular file, so mkdir below it fails even for root.
  platform::Status st = p.InitPaths(Path{"/h", "", "/proc/version/data", ""});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message().rfind("Failed to create data path /proc/version/data: ", 0), 0u)
      << st.message();
}

}  // namespace
}  // namespace torva::paths
