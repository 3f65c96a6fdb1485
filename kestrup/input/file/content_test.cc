/*
 * Checks CheckContent against files held in strings. MarksOf takes the marks of a content at an
 * offset, ReaderOf serves another string as the file found later, and the table pairs the two with
 * the expected verdict. A second test replaces the reader with one that fails, to see the error
 * come through.
 */
#include "kestrup/input/file/content.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace kestrup::input::file {
namespace {

// The marks a reader takes of `content` read up to `offset`.
ContentMarks MarksOf(const std::string& content, int64_t offset) {
  ContentMarks m;
  // At offset 1504 the head is capped at 1024 bytes and the tail covers bytes 1472 to 1503; at
  // offset 22 both marks cover the same 22 bytes.
  m.head_len = std::min(offset, kHeadBytes);
  m.head_hash = HashContent(std::string_view(content).substr(0, m.head_len));
  m.tail_len = std::min(offset, kTailBytes);
  m.tail_end = offset;
  m.tail_hash = HashContent(std::string_view(content).substr(offset - m.tail_len, m.tail_len));
  return m;
}

// The reader keeps a reference, so `file` must outlive it.
ReadAtFn ReaderOf(const std::string& file) {
  return [&file](int64_t at, std::span<char> buf) -> platform::Result<size_t> {
    // Reading at or past the end yields 0 bytes; without this check the unsigned subtraction below
    // would wrap around.
    if (at >= static_cast<int64_t>(file.size())) return size_t{0};
    size_t n = std::min(buf.size(), file.size() - static_cast<size_t>(at));
    std::copy_n(file.data() + at, n, buf.data());
    return n;
  };
}

std::string Lines(const std::string& prefix, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += prefix + " line " + std::to_string(i) + "\n";
  return out;
}

TEST(ContentTest, ComparesTheMarksWithTheFile) {
  const std::string old_file = Lines("old", 200);  // longer than kHeadBytes
  const std::string small = Lines("old", 2);       // shorter than kHeadBytes
  std::string rewritten_tail = old_file;           // same head, other bytes before the offset
  // Bytes 1500 to 1503 lie past the 1024-byte head and inside the tail that ends at 1504, so only
  // the tail hash changes.
  rewritten_tail.replace(1500, 4, "XXXX");
  struct Case {
    const char* name;
    ContentMarks marks;
    std::string file;
    ContentMatch want;
  };
  const Case cases[] = {
      {"no marks (older registry)", ContentMarks{}, Lines("new", 3), ContentMatch::kSame},
      {"same file, equal", MarksOf(old_file, 1504), old_file, ContentMatch::kSame},
      {"same file, grown", MarksOf(old_file, 1504), old_file + "more\n", ContentMatch::kSame},
      {"short head, file grown past it", MarksOf(small, small.size()), small + Lines("x", 100),
       ContentMatch::kSame},
      {"other file, longer", MarksOf(old_file, 1504), Lines("new", 300), ContentMatch::kReplaced},
      {"other file, shorter than the head", MarksOf(old_file, 1504), "new line\n",
       ContentMatch::kReplaced},
      {"short head, other file", MarksOf(small, small.size()), Lines("new", 100),
       ContentMatch::kReplaced},
      {"empty now", MarksOf(small, small.size()), "", ContentMatch::kReplaced},
      {"truncated and written again", MarksOf(old_file, 1504), rewritten_tail,
       ContentMatch::kTruncated},
      {"tail gone", MarksOf(old_file, 1504), old_file.substr(0, 1400), ContentMatch::kTruncated},
  };
  for (const Case& c : cases) {
    auto got = CheckContent(c.marks, ReaderOf(c.file));
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ContentTest, ReadErrorsAreReturned) {
  auto failing = [](int64_t, std::span<char>) -> platform::Result<size_t> {
    return platform::Status::Error("disk gone");
  };
  // Offset 10 gives a head mark of 10 bytes, so the failing reader is called at once.
  auto got = CheckContent(MarksOf(Lines("a", 3), 10), failing);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "disk gone");
  // Nothing to compare: nothing is read.
  EXPECT_TRUE(CheckContent(ContentMarks{}, failing).ok());
}

}  // namespace
}  // namespace kestrup::input::file
