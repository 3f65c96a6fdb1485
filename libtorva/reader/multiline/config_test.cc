/*
 * Tests the multiline settings from YAML text to a filled or refused Config. Both tests go through
 * UnpackYAML, which returns parse, conversion and validation failures alike as a status. One test
 * checks defaults and explicit values, the other walks a table of refused inputs.
 */
#include "libtorva/reader/multiline/config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva::reader::multiline {
namespace {

platform::Status UnpackYAML(const std::string& yaml, Config* out) {
  auto cfg = torva::cfg::NewConfigFrom(yaml);
  if (!cfg.ok()) return cfg.status();
  return cfg->Unpack(out);
}

TEST(MultilineConfigTest, DefaultsAndValues) {
  Config c;
  // After C++ escaping the YAML holds '^\[', and single quotes keep the backslash, so the pattern
  // matches a literal bracket at the start of a line.
  ASSERT_TRUE(UnpackYAML("pattern: '^\\['\nmatch: after\n", &c).ok());
  EXPECT_TRUE(c.pattern.Match("[x"));
  EXPECT_FALSE(c.pattern.Match("x"));
  EXPECT_EQ(c.match, "after");
  EXPECT_FALSE(c.negate);
  EXPECT_EQ(c.max_lines, 500);
  EXPECT_EQ(c.timeout, std::chrono::seconds(5));
  EXPECT_FALSE(c.flush_pattern.has_value());

  Config full;
  // The pattern arrives as '\\$', a backslash at the end of the line. Each optional setting gets a
  // value other than its default, so a field that was not read would show up.
  ASSERT_TRUE(UnpackYAML("pattern: '\\\\$'\nmatch: before\nnegate: true\nmax_lines: 0\n"
                         "timeout: 0\nflush_pattern: '^END'\n",
                         &full)
                  .ok());
  EXPECT_TRUE(full.pattern.Match("a \\"));
  EXPECT_EQ(full.match, "before");
  EXPECT_TRUE(full.negate);
  EXPECT_EQ(full.max_lines, 0);
  EXPECT_EQ(full.timeout, std::chrono::nanoseconds::zero());
  ASSERT_TRUE(full.flush_pattern.has_value());
  EXPECT_TRUE(full.flush_pattern->Match("END of record"));
  EXPECT_FALSE(full.flush_pattern->Match("the END"));

  Config ms;
  ASSERT_TRUE(UnpackYAML("pattern: x\nmatch: after\ntimeout: 250ms\n", &ms).ok());
  EXPECT_EQ(ms.timeout, std::chrono::milliseconds(250));
}

TEST(MultilineConfigTest, RefusesInvalidSettings) {
  struct Case {
    std::string yaml;
    std::string error;  // contained in the message
  };
  // The first rows fail on missing or empty values, the middle ones in Validate, the last ones on
  // conversion. "After" shows that match is case-sensitive, and -1.5 without a unit is reported as
  // -1.5s.
  const std::vector<Case> cases = {
      {"match: after\n", "missing required field"},
      {"pattern: x\n", "missing required field"},
      {"pattern: x\nmatch: ''\n", "string value is not set"},
      {"pattern: x\nmatch: middle\n", "unknown matcher type: middle"},
      {"pattern: x\nmatch: After\n", "unknown matcher type: After"},
      {"pattern: x\nmatch: after\ntimeout: -1s\n", "timeout -1s must not be negative"},
      {"pattern: x\nmatch: after\ntimeout: -1.5\n", "timeout -1.5s must not be negative"},
      {"pattern: '('\nmatch: after\n", "pattern"},
      {"pattern: [a, b]\nmatch: after\n", "pattern"},
      {"pattern: x\nmatch: after\nflush_pattern: '[z'\n", "flush_pattern"},
      {"pattern: x\nmatch: after\nmax_lines: many\n", "max_lines"},
  };
  for (const auto& c : cases) {
    Config out;
    platform::Status st = UnpackYAML(c.yaml, &out);
    // The assertion ends the whole test, so rows after an accepted input do not run.
    ASSERT_FALSE(st.ok()) << c.yaml;
    EXPECT_NE(st.message().find(c.error), std::string::npos) << c.yaml << " -> " << st.message();
  }
}

}  // namespace
}  // namespace torva::reader::multiline
