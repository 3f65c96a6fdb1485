/*
 * Checks ScanRecords and SectionOf on small texts held in the test itself. The sample source mixes
 * real Field calls with lookalikes, and the key lists are compared exactly and in order, so a lost
 * key fails as surely as an extra one.
 */
#include "tests/docs/record_scan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace skarvel::docs {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Both Describe forms, a key written on the next line, commented-out fields, a lambda's braces
// inside a body, and literals that look like comment or string starts.
constexpr std::string_view kSource = R"cc(
  struct Queue {
    int events = 4'096;
    char sep = '"';
    static void Describe(torva::cfg::Record<Queue>& r) {
      r.Field("events", &Queue::events, "min=32");
      // r.Field("retired", &Queue::retired);
      r.Field("flush.timeout", &Queue::flush_timeout);  // trailing "comment"
      auto unused = [] { return 1; };
      r.Field("url", &Queue::url);  // "http://x" in a comment
    }
  };
  struct Outer {
    static void Describe(cfg::Record<Outer>& r) {
      r.Inline(&Outer::queue);
      r.Field("name", &Outer::name);
    }
  };
  void Input::Describe(torva::cfg::Record<Input>& r) {
    r.Field("paths", &Input::paths);
    r.Field("scan.sort", &Input::scan_sort);
  }
  void Unrelated() { r.Field("not_a_key", &X::y); }
)cc";

TEST(ScanRecordsTest, ReadsEveryDescribeBody) {
  auto records = ScanRecords(kSource);
  // Unrelated() has a Field call but no Describe signature, so it must not become a fourth record.
  ASSERT_EQ(records.size(), 3u);
  // "retired" is absent because its line is a comment, and "url", which follows the lambda, shows
  // that inner braces do not end the body.
  EXPECT_THAT(records["Queue"].keys, ElementsAre("events", "flush.timeout", "url"));
  EXPECT_FALSE(records["Queue"].has_inline);
  EXPECT_THAT(records["Outer"].keys, ElementsAre("name"));
  EXPECT_TRUE(records["Outer"].has_inline);
  EXPECT_THAT(records["Input"].keys, ElementsAre("paths", "scan.sort"));
}

TEST(ScanRecordsTest, SourceWithoutRecordsGivesNone) {
  // The only Describe here stands in a comment.
  EXPECT_THAT(ScanRecords("struct A { int x; };\n// Describe(Record<A>& r) {}\n"), IsEmpty());
}

TEST(SectionOfTest, CutsAtTheNextSecondLevelHeading) {
  constexpr std::string_view kDoc =
      "# Title\n## Paths (`path`)\n| `path.home` |\n### Sub\ntext\n## Logging\n| `logging.level` "
      "|\n";
  // The heading line's own newline is kept, the one before "## Logging" is not.
  EXPECT_EQ(SectionOf(kDoc, "Paths"), "\n| `path.home` |\n### Sub\ntext");
  EXPECT_EQ(SectionOf(kDoc, "Logging"), "\n| `logging.level` |\n");
  EXPECT_EQ(SectionOf(kDoc, "Queue"), "");
}

}  // namespace
}  // namespace skarvel::docs
