/*
 * Runs LoadMeta against real files in a temporary directory. The cases cover which contents are
 * kept, which are replaced by the caller's identifier and which are refused, and what is on disk
 * afterwards.
 */
#include "libtorva/cmd/instance/meta.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "libtorva/cmd/instance/identity.h"
#include "platform/testing/temp_dir.h"

namespace torva::cmd::instance {
namespace {

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void Write(const std::string& path, const std::string& data) { std::ofstream(path) << data; }

const char kStored[] = "123e4567-e89b-42d3-a456-426614174000";

TEST(LoadMetaTest, CreatesThenReusesTheIdentifier) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("meta.json");
  UUID first = *NewUUIDv4();
  UUID id = first;
  ASSERT_TRUE(LoadMeta(path, &id).ok());
  EXPECT_EQ(id, first);
  EXPECT_EQ(Read(path), "{\"uuid\":\"" + UUIDString(first) + "\"}\n");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: only the owner may read or
  // write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The intermediate file must have been renamed into place, not copied.
  EXPECT_NE(stat((path + ".new").c_str(), &st), 0) << "temporary file left behind";

  UUID second = *NewUUIDv4();
  // The caller offers a different identifier this time, and the stored one must win and overwrite
  // it.
  ASSERT_TRUE(LoadMeta(path, &second).ok());
  EXPECT_EQ(second, first);
}

TEST(LoadMetaTest, ContentDecidesBetweenKeepingReplacingAndFailing) {
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    bool keeps_stored;
    std::string error_prefix;
  };
  // The two flags are success and whether the stored identifier is kept. Empty, zero and absent
  // identifiers are replaced, while unreadable ones are errors.
  const Case cases[] = {
      {"stored id", std::string("{\"uuid\":\"") + kStored + "\"}\n", true, true, ""},
      {"empty file", "", true, false, ""},
      {"zero id", "{\"uuid\":\"00000000-0000-0000-0000-000000000000\"}", true, false, ""},
      {"no uuid key", "{}", true, false, ""},
      {"broken json", "{\"uuid\":", false, false, "Torva meta file reading error: "},
      {"bad uuid text", "{\"uuid\":\"xyz\"}", false, false, "Torva meta file reading error: "},
  };
  for (const Case& c : cases) {
    platform::testing::TempDir dir;
    const std::string path = dir.Join("meta.json");
    Write(path, c.content);
    UUID fresh = *NewUUIDv4();
    UUID id = fresh;
    platform::Status st = LoadMeta(path, &id);
    ASSERT_EQ(st.ok(), c.ok) << c.name << ": " << st.message();
    if (!c.ok) {
      EXPECT_EQ(st.message().rfind(c.error_prefix, 0), 0u) << c.name << ": " << st.message();
      // The user can still repair or inspect the file, so a failed load must leave every byte in
      // place.
      EXPECT_EQ(Read(path), c.content) << c.name << ": a broken file must not be overwritten";
      continue;
    }
    // Either the stored identifier replaced the caller's, or the caller's came back unchanged.
    EXPECT_EQ(UUIDString(id), c.keeps_stored ? kStored : UUIDString(fresh)) << c.name;
    // A replaced file ends up in the same one-line form as a newly created one; the stored case
    // already had that form.
    EXPECT_EQ(Read(path), "{\"uuid\":\"" + UUIDString(id) + "\"}\n") << c.name;
  }
}

TEST(LoadMetaTest, PathThatIsNotAFileIsRefused) {
  platform::testing::TempDir dir;
  const std::string path = dir.Join("meta.json");
  // A directory at this path would make a plain open or replace fail obscurely, so LoadMeta has to
  // name the problem.
  ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
  UUID id = *NewUUIDv4();
  platform::Status st = LoadMeta(path, &id);
  EXPECT_EQ(st.message(), path + " is a directory");
}

}  // namespace
}  // namespace torva::cmd::instance
