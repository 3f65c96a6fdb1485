/*
 * Compares pattern expansion and the lexical path helpers with tables of inputs and exact results.
 * No test creates a file: the cases work on text alone, and only AbsPath depends on the process,
 * through its working directory.
 */
#include "kestrup/input/log/glob.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrup::input::log {
namespace {

TEST(GlobPatternsTest, ExpandsDoubleStar) {
  struct Case {
    std::string pattern;
    int depth;
    std::vector<std::string> want;
  } cases[] = {
      {"/logs/*.log", 8, {"/logs/*.log"}},
      {"logs//./x.log", 8, {"logs//./x.log"}},  // left as written when nothing expands
      {"/logs/**/*.log", 2, {"/logs/*.log", "/logs/*/*.log", "/logs/*/*/*.log"}},
      {"/logs/**", 2, {"/logs", "/logs/*", "/logs/*/*"}},
      {"/**/a.log", 1, {"/a.log", "/*/a.log"}},
      {"**/a.log", 1, {"a.log", "*/a.log"}},
      {"**", 3, {"*", "*/*", "*/*/*"}},  // never an empty pattern
      {"/a/./b/../**/c/d", 1, {"/a/c/d", "/a/*/c/d"}},
      {"/logs/x**/*.log", 8, {"/logs/x**/*.log"}},  // "**" inside a name is two plain stars
  };
  for (const Case& c : cases) {
    auto got = GlobPatterns(c.pattern, c.depth);
    ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.pattern;
  }
}

TEST(GlobPatternsTest, DefaultDepthReachesEightLevelsBelow) {
  auto got = GlobPatterns("/logs/**/*.log", kRecursiveGlobDepth);
  ASSERT_TRUE(got.ok());
  // Depth 8 gives nine patterns, because the one with no "*" in place of "**" counts too.
  ASSERT_EQ(got->size(), 9u);
  EXPECT_EQ(got->front(), "/logs/*.log");
  EXPECT_EQ(got->back(), "/logs/*/*/*/*/*/*/*/*/*.log");
}

TEST(GlobPatternsTest, TwoDoubleStarsFail) {
  auto got = GlobPatterns("/a/**/b/**/*.log", 8);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "multiple ** in \"/a/**/b/**/*.log\"");
}

TEST(PathTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},           {"/", "/"},      {"a//b/", "a/b"},
      {"/a/./b/..", "/a"}, {"/../a", "/a"}, {"../../a", "../../a"},
      {"a/../..", ".."},   {"./", "."},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

TEST(PathTest, AbsPathJoinsWorkingDirectory) {
  auto abs = AbsPath("x/../y.log");
  ASSERT_TRUE(abs.ok());
  // The working directory differs between runs, so only the start and the last six characters are
  // compared.
  EXPECT_EQ(abs->front(), '/');
  EXPECT_EQ(abs->substr(abs->size() - 6), "/y.log");
  EXPECT_EQ(*AbsPath("/a//b/"), "/a/b");
}

TEST(PathTest, MatchGlobIsPerComponent) {
  struct Case {
    std::string pattern, path;
    bool want;
  } cases[] = {
      {"/logs/*.log", "/logs/a.log", true},
      {"/logs/*.log", "/logs/sub/a.log", false},  // "*" never crosses a separator
      {"/logs/*.log", "/logs/a.log.1", false},    // the whole path must match
      {"/logs/?.log", "/logs/ab.log", false},
      {"/logs/[ab].log", "/logs/b.log", true},
      {"/logs/*.log", "/logs/.hidden.log", false},  // as the glob: no leading dot by wildcard
  };
  for (const Case& c : cases) {
    auto got = MatchGlob(c.pattern, c.path);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want) << c.pattern << " " << c.path;
  }
}

// A newline comes out as a backslash and the letter n, besides the escaped quote and backslash.
TEST(PathTest, QuoteEscapes) { EXPECT_EQ(Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\""); }

}  // namespace
}  // namespace kestrup::input::log
