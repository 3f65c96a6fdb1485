/*
 * Tests configuration loading against real files in a temporary directory that is also the working
 * directory. Most tests write YAML files, fill a LoadFlags and go through LoadAndInit, then
 * compare the merged tree and the resolved paths. The working directory, TORVA_STRICT_PERMS and
 * the result of paths::Paths() belong to the whole process, so the fixture resets the first two
 * and the tests read the paths right after a load.
 */
#include "libtorva/cfgfile/cfgfile.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "libtorva/paths/paths.h"
#include "platform/testing/temp_dir.h"

namespace torva::cfgfile {
namespace {

namespace fs = std::filesystem;

class CfgfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_cwd_ = fs::current_path();
    // Relative names such as the default "kestrup.yml" now resolve inside the temporary directory.
    fs::current_path(dir_.path());
    ::unsetenv("TORVA_STRICT_PERMS");
  }
  // Leaves the temporary directory before dir_ is destroyed, which happens after TearDown.
  void TearDown() override { fs::current_path(old_cwd_); }
  // Creates parent directories as needed and returns the full path. The mode is set with chmod
  // after writing, since the umask would otherwise trim it; the default 0600 passes the strict
  // permission check.
  std::string Write(const std::string& rel, const std::string& text, mode_t mode = 0600) {
    fs::path p = fs::path(dir_.path()) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  // Loads with `flags` the way the instance does: flags, home from argv0, merged tree, paths.
  platform::Result<cfg::Config> LoadAndInit(LoadFlags flags, const std::string& argv0) {
    // A fresh Loader, not Global(), keeps the flags and home of one test out of the next.
    Loader loader;
    loader.set_flags(std::move(flags));
    SKARVEL_RETURN_IF_ERROR(loader.HandleFlags(argv0));
    SKARVEL_ASSIGN_OR_RETURN(cfg::Config merged, loader.Load());
    SKARVEL_RETURN_IF_ERROR(paths::InitPathsFromConfig(merged));
    return merged;
  }
  cfg::Config Settings(std::initializer_list<std::pair<std::string, std::string>> kv) {
    cfg::Config c = cfg::Config::New();
    for (const auto& [k, v] : kv) EXPECT_TRUE(c.SetString(k, -1, v).ok());
    return c;
  }

  platform::testing::TempDir dir_{"cfgfile_test"};
  fs::path old_cwd_;
};

TEST_F(CfgfileTest, DefaultsFileInWorkingDirectoryHomeAtExecutable) {
  Write("kestrup.yml", "name: from-cwd\n");
  // A decoy: if the file were looked up beside the executable, the name would read "from-bin".
  // Without path flags, the lookup uses the working directory while home still follows argv0.
  Write("bin/kestrup.yml", "name: from-bin\n");
  auto merged = LoadAndInit(LoadFlags{}, "bin/skarvel");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  EXPECT_EQ(*merged->String("name"), "from-cwd");
  EXPECT_EQ(paths::Paths().home, dir_ / "bin");
  EXPECT_EQ(paths::Paths().config, dir_ / "bin");
  EXPECT_EQ(paths::Paths().data, dir_ / "bin/data");
  EXPECT_EQ(paths::Paths().logs, dir_ / "bin/logs");
  EXPECT_TRUE(fs::is_directory(dir_ / "bin/data")) << "data directory created at start";
  EXPECT_FALSE(fs::exists(dir_ / "bin/logs")) << "logs directory is created by the logger";
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "bin/data").c_str(), &st), 0);
  // The write bits for group and others are masked out on both sides, so a directory of mode 0750
  // or 0770 passes, but one of 0755 does not.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0750u & ~0022u);
}

TEST_F(CfgfileTest, HomeFlagLocatesFileAndData) {
  std::string home = dir_ / "home";
  Write("home/kestrup.yml", "name: in-home\n");
  LoadFlags flags;
  // The two settings do different work: home_path locates kestrup.yml, and the overwrite puts
  // path.home into the merged tree, where it beats the /usr/bin taken from argv0.
  flags.home_path = home;
  flags.overwrites = Settings({{"path.home", home}});
  auto merged = LoadAndInit(flags, "/usr/bin/skarvel");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  EXPECT_EQ(*merged->String("name"), "in-home");
  EXPECT_EQ(paths::Paths().data, home + "/data");
}

TEST_F(CfgfileTest, ConfigFilesMergeInOrderAbsoluteUnchanged) {
  Write("a.yml", "name: a\nlogging:\n  level: debug\n  to_files: true\n");
  Write("b.yml", "name: b\nlogging.level: info\n");
  std::string abs = Write("elsewhere/c.yml", "tags: [x]\n");
  LoadFlags flags;
  flags.config_files = {"a.yml", "b.yml", abs};
  // Relative names are joined to this directory, so a.yml and b.yml are moved there below, while
  // the absolute c.yml must be found where it was written.
  flags.config_path = dir_ / "not-used-for-absolute";
  fs::create_directories(flags.config_path);
  fs::rename(dir_ / "a.yml", flags.config_path + "/a.yml");
  fs::rename(dir_ / "b.yml", flags.config_path + "/b.yml");
  auto merged = LoadAndInit(flags, "/usr/bin/skarvel");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  EXPECT_EQ(*merged->String("name"), "b");
  // The dotted key in b.yml addresses the same setting as the nested one in a.yml. It replaces the
  // level alone, so to_files from a.yml survives.
  EXPECT_EQ(*merged->String("logging.level"), "info");
  EXPECT_TRUE(*merged->Bool("logging.to_files"));
  EXPECT_EQ(*merged->String("tags", 0), "x");
}

TEST_F(CfgfileTest, OverwritesWinAndPathReferencesFollowHome) {
  // Home comes from the file here, yet config and logs, which are references in the defaults, must
  // follow it. That works because references are resolved after the merge; path.data is
  // overwritten and so stays apart.
  Write("kestrup.yml", "path.home: " + dir_ / "h" + "\nname: file\n");
  LoadFlags flags;
  flags.overwrites = Settings({{"path.data", dir_ / "elsewhere"}, {"name", "flag"}});
  auto merged = LoadAndInit(flags, "/usr/bin/skarvel");
  ASSERT_TRUE(merged.ok()) << merged.status().message();
  EXPECT_EQ(*merged->String("name"), "flag");
  EXPECT_EQ(paths::Paths().home, dir_ / "h");
  EXPECT_EQ(paths::Paths().config, dir_ / "h");
  EXPECT_EQ(paths::Paths().data, dir_ / "elsewhere");
  EXPECT_EQ(paths::Paths().logs, dir_ / "h/logs");
}

TEST_F(CfgfileTest, MissingFileAndBadYamlFail) {
  // Nothing has been written yet, so opening the default file fails, and the message must carry
  // both the file name and the system's reason.
  auto merged = LoadAndInit(LoadFlags{}, "/usr/bin/skarvel");
  ASSERT_FALSE(merged.ok());
  EXPECT_NE(merged.status().message().find("kestrup.yml"), std::string::npos);
  EXPECT_NE(merged.status().message().find("No such file or directory"), std::string::npos);

  // The bracket is never closed, so the file exists and can be read but does not parse.
  Write("kestrup.yml", "a: [1, 2\n");
  EXPECT_FALSE(LoadAndInit(LoadFlags{}, "/usr/bin/skarvel").ok());
}

TEST_F(CfgfileTest, StrictPermissions) {
  // Mode 0664 carries the group write bit, the one thing wrong with this file; its owner is the
  // user running the test.
  std::string p = Write("kestrup.yml", "name: x\n", 0664);
  auto strict = LoadFile(p, true);
  ASSERT_FALSE(strict.ok());
  EXPECT_NE(strict.status().message().find("can only be writable by the owner"), std::string::npos)
      << strict.status().message();
  EXPECT_TRUE(LoadFile(p, false).ok());
  ::setenv("TORVA_STRICT_PERMS", "false", 1);
  // The same file and flag as the refused load above; the environment variable alone lets it
  // through.
  EXPECT_TRUE(LoadFile(p, true).ok());
  ::unsetenv("TORVA_STRICT_PERMS");
  ::chmod(p.c_str(), 0644);
  // With 0644 the write bits are gone, and being readable by others does not matter.
  EXPECT_TRUE(LoadFile(p, true).ok());
}

TEST_F(CfgfileTest, LoadListGivesOneTreePerElement) {
  std::string p = Write("inputs.yml", "- type: log\n  paths: [a]\n- type: stdin\n");
  auto list = LoadList(p, true);
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(*(*list)[0].String("type"), "log");
  EXPECT_EQ(*(*list)[1].String("type"), "stdin");

  // The top level is a list, so loading gets as far as the element check, which refuses the
  // number.
  std::string bad = Write("bad.yml", "- 1\n");
  auto err = LoadList(bad, true);
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.status().message().find("error reading configuration from file"),
            std::string::npos);
}

}  // namespace
}  // namespace torva::cfgfile
