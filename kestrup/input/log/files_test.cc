/*
 * Checks GetFiles against a real directory tree and SortFiles against a map made by hand. The
 * fixture builds the tree in a temporary directory, and Found takes a YAML text through
 * UnpackConfig and GetFiles, so pattern expansion is exercised along with the file filters.
 * Sorting needs no disk, since it works from the map alone.
 */
#include "kestrup/input/log/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/testing/temp_dir.h"

namespace kestrup::input::log {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir/a.log, dir/skip.log, dir/sub/b.log, dir/sub/deep/c.log, dir/other.txt, a directory
    // dir/sub.log, a link dir/link.log to a.log, a link dir/ext.log to a file outside the patterns.
    fs::create_directories(root_ / "dir/sub/deep");
    // The name matches "*.log", so it takes the directory check, not the pattern, to leave it out.
    fs::create_directories(root_ / "dir/sub.log");
    fs::create_directories(root_ / "outside");
    for (const char* f : {"dir/a.log", "dir/skip.log", "dir/sub/b.log", "dir/sub/deep/c.log",
                          "dir/other.txt", "outside/e.txt"}) {
      std::ofstream(root_ / f) << "x\n";
    }
    // Link targets are resolved from the directory holding the link, here dir, hence "a.log"
    // without a prefix and "../outside" for the other.
    fs::create_symlink("a.log", root_ / "dir/link.log");
    fs::create_symlink("../outside/e.txt", root_ / "dir/ext.log");
  }

  std::set<std::string> Found(const std::string& yaml) {
    auto cfg = torva::cfg::NewConfigFrom(yaml);
    EXPECT_TRUE(cfg.ok()) << cfg.status().message();
    auto config = UnpackConfig(*cfg);
    EXPECT_TRUE(config.ok()) << config.status().message();
    std::set<std::string> out;
    for (const auto& [path, info] : GetFiles(*config)) {
      // Holds for followed links too, because GetFiles stores the status of the target.
      EXPECT_TRUE(info.regular) << path;
      // Cuts off the root and the slash after it, so the expected sets do not depend on where the
      // temporary directory lies.
      out.insert(path.substr(root_.path().size() + 1));
    }
    return out;
  }

  platform::testing::TempDir root_{"loginput_files"};
};

// With expansion off, the platform's glob treats "**" like a single "*", so only dir/sub/b.log,
// exactly one level down, is found. With symlinks on, dir/link.log is dropped because glob returns
// the sorted name dir/a.log first; dir/ext.log leads to an id not seen before and stays.
TEST_F(FilesTest, SelectsRegularFilesByPatternAndSettings) {
  const std::string dir = root_ / "dir";
  struct Case {
    std::string yaml;
    std::set<std::string> want;
  } cases[] = {
      {"paths: ['" + dir + "/*.log']", {"dir/a.log", "dir/skip.log"}},
      {"paths: ['" + dir + "/*.log']\nexclude_files: ['skip', '^nomatch']", {"dir/a.log"}},
      {"paths: ['" + dir + "/**/*.log']",
       {"dir/a.log", "dir/skip.log", "dir/sub/b.log", "dir/sub/deep/c.log"}},
      {"paths: ['" + dir + "/**/*.log']\nrecursive_glob.enabled: false", {"dir/sub/b.log"}},
      // A link to a file already found is skipped; a link to another file is followed.
      {"paths: ['" + dir + "/*.log']\nsymlinks: true",
       {"dir/a.log", "dir/ext.log", "dir/skip.log"}},
      // Two patterns finding the same file keep it once.
      {"paths: ['" + dir + "/a.log', '" + dir + "/*.log']", {"dir/a.log", "dir/skip.log"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Found(c.yaml), c.want) << c.yaml;
}

TEST(SortFilesTest, OrdersByNameOrTime) {
  std::map<std::string, platform::FileInfo> files;
  // Base names run against path order, so a sort by whole path would fail the "filename" cases.
  // Ascending times coincide with path order; the descending case tells those two apart.
  files["/z/a.log"].mtime_ns = 30;
  files["/a/b.log"].mtime_ns = 10;
  files["/m/c.log"].mtime_ns = 20;
  struct Case {
    std::string sort, order;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {"/a/b.log", "/m/c.log", "/z/a.log"}},
      {"filename", "asc", {"/z/a.log", "/a/b.log", "/m/c.log"}},  // base names, not paths
      {"filename", "desc", {"/m/c.log", "/a/b.log", "/z/a.log"}},
      {"modtime", "asc", {"/a/b.log", "/m/c.log", "/z/a.log"}},
      {"modtime", "desc", {"/z/a.log", "/m/c.log", "/a/b.log"}},
  };
  for (const Case& c : cases) {
    auto got = SortFiles(files, c.sort, c.order);
    ASSERT_TRUE(got.ok());
    std::vector<std::string> paths;
    for (const auto& f : *got) paths.push_back(f.path);
    EXPECT_EQ(paths, c.want) << c.sort << " " << c.order;
  }
  // SortFiles refuses an unknown sort by itself, without relying on the check in UnpackConfig.
  EXPECT_FALSE(SortFiles(files, "size", "asc").ok());
}

}  // namespace
}  // namespace kestrup::input::log
