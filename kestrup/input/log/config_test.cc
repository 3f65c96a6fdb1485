/*
 * Drives UnpackConfig with short YAML texts, from parsing to the finished settings. Where the
 * input's own rules refuse a text, the whole message is compared; where a single value is refused,
 * only the failure is. The remaining tests cover accepted combinations, a few defaults and the
 * rewriting of paths.
 */
#include "kestrup/input/log/config.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrup::input::log {
namespace {

// A text that does not parse marks the test as failed and yields an empty tree, so the failed
// result is never dereferenced.
torva::cfg::Config Yaml(const std::string& text) {
  auto c = torva::cfg::NewConfigFrom(text);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? *c : torva::cfg::Config();
}

TEST(ConfigTest, CrossKeyRulesInOrder) {
  struct Case {
    std::string yaml, error;
  } cases[] = {
      {"{type: log}", "No paths were defined for input"},
      {"{input_type: log, type: other}", "No paths were defined for input"},
      {"{paths: [/a], clean_inactive: 1h}",
       "ignore_older must be enabled when clean_inactive is used"},
      {"{paths: [/a], clean_inactive: 1h, ignore_older: 50m, scan_frequency: 10m}",
       "clean_inactive must be > ignore_older + scan_frequency to make sure only files which are "
       "not monitored anymore are removed"},
      {"{paths: [/a], json: {keys_under_root: true}, multiline: {pattern: '^a'}}",
       "When using the JSON decoder and multiline together, you need to specify a message_key "
       "value"},
      {"{paths: [/a], json: {keys_under_root: true}, exclude_lines: ['x']}",
       "When using the JSON decoder and line filtering together, you need to specify a "
       "message_key value"},
      {"{paths: [/a], scan.sort: size}", "Invalid scan sort: size"},
      {"{paths: [/a], scan.sort: filename, scan.order: up}", "Invalid scan order: up"},
      // The first failing rule wins.
      {"{clean_inactive: 1h, scan.sort: size}", "No paths were defined for input"},
      {"{paths: ['/a/**/b/**'] }",
       "Failed to resolve recursive globs in config: multiple ** in \"/a/**/b/**\""},
  };
  for (const Case& c : cases) {
    auto got = UnpackConfig(Yaml(c.yaml));
    // Ends the test if a text is accepted, since there would be no error to compare below.
    ASSERT_FALSE(got.ok()) << c.yaml;
    EXPECT_EQ(got.status().message(), c.error) << c.yaml;
  }
}

TEST(ConfigTest, RefusedValues) {
  // Three of these break the bounds set in Describe; the last is a pattern with an unclosed group.
  for (const char* yaml :
       {"{paths: [/a], scan_frequency: 0}", "{paths: [/a], harvester_limit: -1}",
        "{paths: [/a], clean_inactive: -1s}", "{paths: [/a], exclude_files: ['(']}"}) {
    EXPECT_FALSE(UnpackConfig(Yaml(yaml)).ok()) << yaml;
  }
}

TEST(ConfigTest, AcceptedCombinations) {
  // In the JSON case message_key lifts both restrictions at once, for multiline and for line
  // filtering.
  for (const char* yaml :
       {"{paths: [/a], clean_inactive: 3h, ignore_older: 1h, scan_frequency: 10s}",
        "{paths: [/a], json: {message_key: msg}, multiline: {pattern: '^a'}, include_lines: [x]}",
        "{paths: [/a], scan.order: whatever}",  // order only counts with a sort
        "{paths: [/a], scan.sort: modtime, scan.order: desc}"}) {
    auto got = UnpackConfig(Yaml(yaml));
    EXPECT_TRUE(got.ok()) << yaml << ": " << got.status().message();
  }
}

TEST(ConfigTest, DefaultsAndPathNormalization) {
  auto got = UnpackConfig(Yaml("{paths: ['/var/log/**/*.log', 'rel/./x.log']}"));
  ASSERT_TRUE(got.ok()) << got.status().message();
  const Config& c = *got;
  EXPECT_EQ(c.scan_frequency, std::chrono::seconds(10));
  EXPECT_TRUE(c.clean_removed);
  EXPECT_TRUE(c.recursive_glob);
  EXPECT_EQ(c.harvester_limit, 0u);
  // The "**" pattern gives nine entries, with zero to eight "*" levels, and the relative path adds
  // the tenth. Expansion keeps the input order, so an index below nine equals the number of levels
  // inserted.
  ASSERT_EQ(c.paths.size(), 10u);
  EXPECT_EQ(c.paths[0], "/var/log/*.log");
  EXPECT_EQ(c.paths[8], "/var/log/*/*/*/*/*/*/*/*/*.log");
  EXPECT_EQ(c.paths[9].front(), '/');
  // The working directory differs between runs, so only the leading slash and the last ten
  // characters, the length of "/rel/x.log", are compared. The "./" must be gone by then.
  EXPECT_EQ(c.paths[9].substr(c.paths[9].size() - 10), "/rel/x.log");

  auto off = UnpackConfig(Yaml("{paths: ['/var/log/**/*.log'], recursive_glob.enabled: false}"));
  ASSERT_TRUE(off.ok());
  // With expansion off the "**" stays in the path, which is still made absolute and cleaned.
  EXPECT_EQ(off->paths, std::vector<std::string>{"/var/log/**/*.log"});
}

}  // namespace
}  // namespace kestrup::input::log
