/*
 * Checks that a section changes just the settings it names, that an absent section changes
 * nothing, and that values out of range are refused.
 */
#include "libtorva/cmd/instance/logging_settings.h"

#include <gtest/gtest.h>

namespace torva::cmd::instance {
namespace {

TEST(UnpackLoggingTest, OverlaysTheSectionOnTheDefaults) {
  auto section = cfg::NewConfigFrom(
      "level: Debug\nselectors: [publisher, harvester]\njson: true\nto_files: true\n"
      "files:\n  path: /var/log/x\n  name: agent\n  rotateeverybytes: 1024\n  keepfiles: 3\n"
      "  permissions: 0640\n  interval: 1h\n  rotateonstartup: false\n");
  ASSERT_TRUE(section.ok());
  logp::Config c = logp::DefaultConfig("kestrup");
  ASSERT_TRUE(UnpackLogging(*section, &c).ok());
  // The section spells the level with a capital letter, so this also covers matching without
  // regard to case.
  EXPECT_EQ(c.level, logp::Level::kDebug);
  EXPECT_EQ(c.selectors, (std::vector<std::string>{"publisher", "harvester"}));
  EXPECT_TRUE(c.json);
  EXPECT_TRUE(c.to_files);
  // The section does not mention this one, so the default must show through.
  EXPECT_FALSE(c.to_stderr);
  EXPECT_EQ(c.files.path, "/var/log/x");
  EXPECT_EQ(c.files.name, "agent");
  EXPECT_EQ(c.files.rotateeverybytes, 1024u);
  EXPECT_EQ(c.files.keepfiles, 3u);
  // The permissions are read as octal: 0640 means owner read and write, group read.
  EXPECT_EQ(c.files.permissions, 0640u);
  EXPECT_EQ(c.files.interval, std::chrono::hours(1));
  EXPECT_FALSE(c.files.rotateonstartup);
  // The agent name has no setting in the section and must come through the overlay untouched.
  EXPECT_EQ(c.agent_name, "kestrup");
}

TEST(UnpackLoggingTest, AbsentSectionKeepsDefaultsAndBadValuesFail) {
  logp::Config c = logp::DefaultConfig("kestrup");
  ASSERT_TRUE(UnpackLogging(cfg::Config(), &c).ok());
  EXPECT_EQ(c.level, logp::Level::kInfo);
  EXPECT_EQ(c.files.keepfiles, 7u);

  // Each entry breaks one rule, the numeric ones by a single step: 0 against a minimum of 1, and
  // 1025 against a maximum of 1024.
  const char* bad[] = {"level: loud", "files.rotateeverybytes: 0", "files.keepfiles: 1025",
                       "to_stderr: maybe"};
  for (const char* yaml : bad) {
    auto section = cfg::NewConfigFrom(yaml);
    // The text itself must parse, so that the failure below can only come from UnpackLogging.
    ASSERT_TRUE(section.ok()) << yaml;
    logp::Config d = logp::DefaultConfig("kestrup");
    EXPECT_FALSE(UnpackLogging(*section, &d).ok()) << yaml;
  }
}

}  // namespace
}  // namespace torva::cmd::instance
