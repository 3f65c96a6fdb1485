/*
 * Checks the path from YAML text to directories and hours, mostly with tables of input and
 * expected result. The pure steps, DirectoryOf and RemoveIntervalHours, are tested alone first,
 * then ParseSweepConfig on whole documents, and last ReadPathsFromYml against files in a temporary
 * tree. Error texts are compared in full, so rewording a message in the config code breaks tests
 * here.
 */
#include "vornhttp/sweeper/config.h"

#include <gtest/gtest.h>

#include "vornhttp/sweeper/temp_tree_testing.h"

namespace vornhttp::sweeper {
namespace {

TEST(DirectoryOfTest, SplitsAtSlashesOnly) {
  struct Case {
    const char* pattern;
    const char* want;
  };
  // In "C:/logs/" the piece after the last slash is empty and is the one dropped, which leaves
  // "C:/logs".
  const Case cases[] = {
      {"C:/logs/app/*.log", "C:/logs/app"},
      {"C:/logs/", "C:/logs"},
      {"/var/log/a.log", "/var/log"},
      {"C:\\logs\\app.log", ""},  // backslashes are ordinary characters
      {"app.log", ""},
      {"/a.log", ""},
      {"logs/[ab]*/x-*.log", "logs/[ab]*"},  // no glob expansion
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DirectoryOf(c.pattern), c.want) << c.pattern;
}

TEST(RemoveIntervalHoursTest, UnitAndOffsetTable) {
  struct Case {
    const char* yaml;
    double want;
  };
  // An offset of the wrong type falls back to 1 while the unit still applies: '6' with "hour"
  // gives 1, and "3" with "day" gives 24. In the last row the product overflows and is held at
  // INT64_MAX, which as a double equals the literal beside it.
  const Case cases[] = {
      {"kestrup: {}", 24},
      {"sweeper: 5", 24},  // not a map
      {"sweeper: {}", 24},
      {"sweeper: {unit: hour, offset: 6}", 6},
      {"sweeper: {unit: day, offset: 2}", 48},
      {"sweeper: {unit: week, offset: 2}", 24},  // unknown unit
      {"sweeper: {unit: Day, offset: 2}", 24},   // units compare case-sensitively
      {"sweeper: {unit: hours, offset: 2}", 24},
      {"sweeper: {unit: hour, offset: '6'}", 1},  // a quoted number is no integer
      {"sweeper: {unit: day, offset: \"3\"}", 24},
      {"sweeper: {unit: hour, offset: 1.5}", 1},  // nor is a fraction
      {"sweeper: {unit: hour, offset: 0}", 0},
      {"sweeper: {unit: hour, offset: -3}", -3},
      {"sweeper: {unit: day, offset: -1}", -24},
      {"sweeper: {unit: hour, offset: 0x10}", 16},  // YAML 1.1 integer forms
      {"sweeper: {unit: hour, offset: 010}", 8},
      {"sweeper: {unit: hour, offset: 1_000}", 1000},
      {"sweeper: {offset: 3}", 72},           // unit defaults to day
      {"sweeper: {unit: hour}", 1},           // offset defaults to 1
      {"sweeper: {unit: 5, offset: 3}", 72},  // a unit that is no string: day
      {"sweeper: {unit: yes, offset: 3}", 72},
      {"sweeper: {unit: 'hour', offset: 3}", 3},
      {"SWEEPER: {UNIT: hour, Offset: 7}", 7},       // keys ignore case
      {"sweeper.unit: hour\nsweeper.offset: 5", 5},  // dotted top-level keys
      {"sweeper: {unit: day, offset: 9223372036854775807}",
       9223372036854775807.0},  // held, no wrap
  };
  for (const Case& c : cases) {
    auto root = ParseYaml(c.yaml);
    // ASSERT leaves the test at once, since the tree below may be used only when parsing
    // succeeded.
    ASSERT_TRUE(root.ok()) << c.yaml << ": " << root.status().message();
    EXPECT_EQ(RemoveIntervalHours(root->get()), c.want) << c.yaml;
  }
}

TEST(ParseSweepConfigTest, TakesTheFirstInputsPathsInOrder) {
  struct Case {
    const char* yaml;
    std::vector<std::string> want_paths;
  };
  // The rows cover dotted and nested spellings, a second input that is ignored, patterns without a
  // slash that still yield an empty entry, an empty list that is valid, and an alias that stands
  // for the whole input.
  const Case cases[] = {
      {"kestrup.inputs:\n- paths: [C:/logs/a*.log, C:/logs/b*.log]\n", {"C:/logs", "C:/logs"}},
      {"kestrup:\n  inputs:\n  - paths: [/x/1.log]\n  - paths: [/y/2.log]\n", {"/x"}},
      {"Kestrup:\n  INPUTS:\n  - paths: ['/x/*.log', 'a.log', 'C:\\logs\\b.log']\n",
       {"/x", "", ""}},
      {"kestrup.inputs:\n- type: log\n  paths: []\n", {}},
      {"base: &in\n  paths: [/anchored/x.log]\nkestrup.inputs: [*in]\n", {"/anchored"}},
  };
  for (const Case& c : cases) {
    auto config = ParseSweepConfig(c.yaml);
    ASSERT_TRUE(config.ok()) << c.yaml << ": " << config.status().message();
    EXPECT_EQ(config->paths, c.want_paths) << c.yaml;
    // No row has a sweeper section, so the default of one day applies: 1 * 24.
    EXPECT_EQ(config->remove_interval, 24) << c.yaml;
  }
}

TEST(ParseSweepConfigTest, AFirstInputThatReadsNoFilesSweepsNothing) {
  for (const char* yaml : {"kestrup.inputs:\n- type: tcp\n  host: localhost:9000\n",
                           "kestrup.inputs:\n- type: stdin\n- type: log\n  paths: [/a/b.log]\n"}) {
    auto config = ParseSweepConfig(yaml);
    ASSERT_TRUE(config.ok()) << yaml << ": " << config.status().message();
    // In the second document the "log" input does have paths, but only the first input, "stdin",
    // is consulted, so /a is not swept.
    EXPECT_TRUE(config->paths.empty()) << yaml;
    EXPECT_EQ(config->remove_interval, 24) << yaml;
  }
}

TEST(ParseSweepConfigTest, MissingOrMalformedInputsFail) {
  struct Case {
    const char* yaml;
    const char* want_error;
  };
  // The rows fail at different steps: first the inputs are absent, empty or not a list, then the
  // first input has no list under `paths`, then one pattern is not a string, and last the YAML
  // itself does not parse. The index in the message counts from 0, so "paths.1" is the second
  // entry.
  const Case cases[] = {
      {"", "kestrup key not found in config"},
      {"kestrup: {}", "kestrup key not found in config"},
      {"kestrup.inputs: []", "kestrup key not found in config"},
      {"kestrup.inputs: {paths: [/a/b]}", "kestrup key not found in config"},
      {"kestrup.inputs: [5]", "kestrup key not found in config"},
      {"kestrup.inputs:\n- type: log\n", "kestrup key not found in config"},
      {"kestrup.inputs:\n- paths: /a/b.log\n", "kestrup key not found in config"},
      // Keys inside list elements are taken as written.
      {"kestrup.inputs:\n- Paths: [/a/b.log]\n", "kestrup key not found in config"},
      {"kestrup.inputs:\n- paths: [/a/b.log, [nested]]\n",
       "kestrup.inputs.0.paths.1 is not a string"},
      {"kestrup: [unclosed\n", "yaml: line 2: did not find expected ',' or ']'"},
  };
  for (const Case& c : cases) {
    auto config = ParseSweepConfig(c.yaml);
    ASSERT_FALSE(config.ok()) << c.yaml;
    EXPECT_EQ(config.status().message(), c.want_error) << c.yaml;
  }
}

TEST(ReadPathsFromYmlTest, ReadsTheFileInTheGivenDirectory) {
  TempTree tree;
  // The unit is given without an offset, so the offset defaults to 1 and the interval is one hour.
  tree.Write("kestrup.yml",
             "kestrup.inputs:\n- paths: [" + tree.root() + "/logs/*.log]\nsweeper.unit: hour\n");
  auto config = ReadPathsFromYml(tree.root());
  ASSERT_TRUE(config.ok()) << config.status().message();
  EXPECT_EQ(config->paths, std::vector<std::string>{tree.root() + "/logs"});
  EXPECT_EQ(config->remove_interval, 1);
}

TEST(ReadPathsFromYmlTest, MissingOrUnreadableFileFails) {
  TempTree tree;
  // Nothing has been written to the tree yet, so the open call itself fails.
  auto missing = ReadPathsFromYml(tree.root());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open " + tree.root() + "/kestrup.yml: No such file or directory");

  // Opening a directory read-only succeeds on Linux and the first read fails, so this reaches the
  // read error branch rather than the open one.
  tree.MkDir("kestrup.yml");  // a directory where the file should be
  auto unreadable = ReadPathsFromYml(tree.root());
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.status().message(), "read " + tree.root() + "/kestrup.yml: Is a directory");
}

}  // namespace
}  // namespace vornhttp::sweeper
