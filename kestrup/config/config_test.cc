/*
 * Unpacks YAML text onto the default settings and checks the resulting fields, first with nothing
 * configured and then with most settings given.
 */
#include "kestrup/config/config.h"

#include <gtest/gtest.h>

namespace kestrup::config {
namespace {

// Keys missing from `yaml` keep the values of DefaultConfig. The checks use EXPECT because gtest's
// ASSERT macros need a function that returns void.
Config Unpack(const char* yaml) {
  auto tree = torva::cfg::NewConfigFrom(yaml);
  EXPECT_TRUE(tree.ok()) << tree.status().message();
  Config c = DefaultConfig();
  platform::Status st = tree->Unpack(&c);
  EXPECT_TRUE(st.ok()) << st.message();
  return c;
}

TEST(KestrupConfigTest, Defaults) {
  Config c = Unpack("{}");
  EXPECT_TRUE(c.inputs.empty());
  EXPECT_EQ(c.registry.path, "registry");
  EXPECT_EQ(c.registry.permissions.mode, 0600u);
  EXPECT_EQ(c.registry.flush_timeout.count(), 0);
  EXPECT_EQ(c.registry.migrate_file, "");
  EXPECT_EQ(c.shutdown_timeout.count(), 0);
  EXPECT_TRUE(c.config_inputs.IsNil());
  EXPECT_TRUE(c.autodiscover.IsNil());
  EXPECT_FALSE(c.overwrite_pipelines);
}

TEST(KestrupConfigTest, ConfiguredValues) {
  Config c = Unpack(R"(
inputs:
  - type: log
    paths: [/var/log/*.log]
  - type: stdin
    enabled: false
  - paths: [/x]
registry:
  path: /data/reg
  file_permissions: 0640
  flush: 5s
  migrate_file: old.json
shutdown_timeout: 1m30s
config.inputs:
  path: inputs.d/*.yml
overwrite_pipelines: true
)");
  // Unpacking keeps the disabled input too; only ListEnabledInputs filters it out.
  ASSERT_EQ(c.inputs.size(), 3u);
  EXPECT_EQ(c.registry.path, "/data/reg");
  // The leading zero makes the YAML number octal, so 0640 is 416 in decimal.
  EXPECT_EQ(c.registry.permissions.mode, 0640u);
  EXPECT_EQ(c.registry.flush_timeout, std::chrono::seconds(5));
  EXPECT_EQ(c.registry.migrate_file, "old.json");
  // 1m30s is 60 + 30 seconds.
  EXPECT_EQ(c.shutdown_timeout, std::chrono::seconds(90));
  // The dotted key config.inputs fills its own sub-tree and leaves its sibling config.modules nil.
  EXPECT_FALSE(c.config_inputs.IsNil());
  EXPECT_TRUE(c.config_modules.IsNil());
  EXPECT_TRUE(c.overwrite_pipelines);
  // Disabled inputs are left out; one without a type counts with an empty name; sorted.
  EXPECT_EQ(ListEnabledInputs(c), (std::vector<std::string>{"", "log"}));
  EXPECT_TRUE(IsInputEnabled(c, "log"));
  EXPECT_FALSE(IsInputEnabled(c, "stdin"));
}

}  // namespace
}  // namespace kestrup::config
