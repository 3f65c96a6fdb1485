/*
 * Prepares registry homes in temporary directories, in the states a start can find them, and
 * checks the files after EnsureCurrent or InitRegistry. The cases are an empty home, recorded
 * versions, an old file at the home path or elsewhere, a leftover backup and a directory that
 * cannot be created.
 */
#include "kestrup/registrar/migrate.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "kestrup/registrar/test_util.h"
#include "platform/testing/temp_dir.h"

namespace kestrup::registrar {
namespace {

using platform::testing::TempDir;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr char kLegacy[] =
    R"([{"source":"/var/log/a.log","offset":42,"timestamp":"2020-01-01T00:00:00Z","ttl":-1,)"
    R"("type":"log","meta":null,"FileStateOS":{"idxhi":0,"idxlo":9,"vol":1}}])";

TEST(MigrateTest, FreshHomeGetsDirectoryAndMarker) {
  TempDir tmp;
  // Neither "data" nor "registry" exists yet, so the parents have to be created as well.
  std::string home = tmp / "data/registry";
  ASSERT_TRUE(EnsureCurrent(home, "", 0640).ok());
  EXPECT_TRUE(IsDir(home + "/kestrup"));
  EXPECT_EQ(ReadFile(home + "/kestrup/meta.json"), "{\"version\": \"0\"}");
  EXPECT_EQ(ReadFile(home + "/kestrup/meta.json").size(), 16u);
  EXPECT_EQ(testing::Perm(home + "/kestrup/meta.json"), 0640u);
  // The permissions passed in apply to meta.json only; the directory gets its fixed 0750.
  EXPECT_EQ(testing::Perm(home + "/kestrup"), 0750u);
}

TEST(MigrateTest, VersionsInMetaFile) {
  struct Case {
    const char* meta;
    const char* error;  // nullptr: success
  } cases[] = {
      {R"({"version": "0"})", nullptr},
      {R"({"VERSION": "0", "other": 1})", nullptr},
      {R"({"version": "1"})", "registry file version 1 not supported"},
      {"not json", "failed reading meta file"},
      {R"({"version": 0})", "failed reading meta file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    TempDir tmp;
    fs::create_directories(tmp / "reg/kestrup");
    WriteFile(tmp / "reg/kestrup/meta.json", c.meta);
    platform::Status st = EnsureCurrent(tmp / "reg", "", 0600);
    if (c.error == nullptr) {
      EXPECT_TRUE(st.ok()) << st.message();
    } else {
      // rfind with position 0 tests for a prefix. The rest of the message is the detail, such as
      // the JSON parser's own text, which the test does not fix.
      EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
    }
  }
}

TEST(MigrateTest, OldFileAtHomeMovesThroughBackupIntoDataFile) {
  TempDir tmp;
  std::string home = tmp / "registry";
  WriteFile(home, kLegacy);
  ASSERT_TRUE(EnsureCurrent(home, "", 0600).ok());
  EXPECT_TRUE(IsDir(home));
  EXPECT_EQ(ReadFile(home + "/kestrup/data.json"), kLegacy);
  EXPECT_EQ(ReadFile(home + "/kestrup/meta.json"), "{\"version\": \"0\"}");
  // Both moves are done: from home to the backup, and from there to data.json.
  EXPECT_FALSE(fs::exists(home + ".bak"));

  // A second start finds version 0 and leaves everything as it is.
  WriteFile(home + "/kestrup/data.json", "[]\n");
  // The home is a directory now, so it is not taken for an old file and the version in meta.json
  // decides.
  ASSERT_TRUE(EnsureCurrent(home, "", 0600).ok());
  EXPECT_EQ(ReadFile(home + "/kestrup/data.json"), "[]\n");
}

TEST(MigrateTest, InterruptedMigrationContinuesFromBackup) {
  TempDir tmp;
  std::string home = tmp / "registry";
  WriteFile(home + ".bak", kLegacy);
  // The configured file is the home itself, which is missing because the earlier run had already
  // moved it. No version is found, so the search goes on to home + ".bak".
  ASSERT_TRUE(EnsureCurrent(home, home, 0600).ok());
  EXPECT_EQ(ReadFile(home + "/kestrup/data.json"), kLegacy);
  EXPECT_FALSE(fs::exists(home + ".bak"));

  // Without a configured migration file the backup beside the home is found too.
  TempDir tmp2;
  std::string home2 = tmp2 / "registry";
  WriteFile(home2 + ".bak", kLegacy);
  ASSERT_TRUE(EnsureCurrent(home2, "", 0600).ok());
  EXPECT_EQ(ReadFile(home2 + "/kestrup/data.json"), kLegacy);
}

TEST(MigrateTest, ConfiguredMigrationFileElsewhere) {
  TempDir tmp;
  std::string old = tmp / "old-registry.json";
  WriteFile(old, kLegacy);
  std::string home = tmp / "registry";
  ASSERT_TRUE(EnsureCurrent(home, old, 0600).ok());
  EXPECT_EQ(ReadFile(home + "/kestrup/data.json"), kLegacy);
  EXPECT_FALSE(fs::exists(old));

  // An existing data file is never overwritten by a migration.
  WriteFile(old, "[]");
  // The old file exists again and takes the migration path a second time, but data.json is present
  // and keeps the first content.
  ASSERT_TRUE(EnsureCurrent(home, old, 0600).ok());
  EXPECT_EQ(ReadFile(home + "/kestrup/data.json"), kLegacy);
}

TEST(MigrateTest, UncreatableDirectoryFails) {
  TempDir tmp;
  // A regular file in the middle of the path makes the creation fail whatever rights the test runs
  // with.
  WriteFile(tmp / "file", "x");
  platform::Status st = InitRegistry(tmp / "file/sub/kestrup", 0600);
  EXPECT_EQ(
      st.message().rfind("failed to create registry dir '" + (tmp / "file/sub/kestrup") + "'", 0),
      0u)
      << st.message();
}

}  // namespace
}  // namespace kestrup::registrar
