// The string matcher kinds behind a Matcher. Each answers whether a text contains a match of the
// pattern it was built from; all but the regular-expression kind compare bytes only and never
// allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace torva::common::match {

enum class Kind {
  kSubstring,
  kEquals,
  kAltSubstring,
  kOneOf,
  kPrefix,
  kAltPrefix,
  kPrefixNumDate,
  kEmptyString,
  kEmptyWhiteString,
  kMatchAny,
  kRegexp,
};

// A test on a text's length and first eight bytes that every text a matcher matches passes, cheap
// enough to run inline before the matcher's own (out-of-line) test.
struct Prefilter {
  size_t min_len = 0;
  size_t max_len = SIZE_MAX;
  // For texts of at least 8 bytes: (first 8 bytes, loaded in host order) & head_mask == head_value.
  uint64_t head_mask = 0;
  uint64_t head_value = 0;
  // A text of at least 8 bytes that passes is a match; the matcher's own test is not needed.
  bool head_decides = false;

  // Passes nothing.
  static Prefilter Never() { return {SIZE_MAX, 0, 0, 0, false}; }
};

class StringMatcher {
 public:
  virtual ~StringMatcher() = default;
  virtual bool Match(std::string_view s) const = 0;
  // Fixed at construction; passing it is necessary (and, when it says so, sufficient) for Match.
  virtual Prefilter prefilter() const { return {}; }
  virtual Kind kind() const = 0;
  // The description used in log output, such as "<substring 'error'>".
  virtual std::string String() const = 0;
};

std::unique_ptr<StringMatcher> NewSubstringMatcher(std::string literal);
std::unique_ptr<StringMatcher> NewEqualsMatcher(std::string literal);
std::unique_ptr<StringMatcher> NewAltSubstringMatcher(std::vector<std::string> literals);
std::unique_ptr<StringMatcher> NewOneOfMatcher(std::vector<std::string> literals);
std::unique_ptr<StringMatcher> NewPrefixMatcher(std::string literal);
std::unique_ptr<StringMatcher> NewAltPrefixMatcher(std::vector<std::string> literals);
std::unique_ptr<StringMatcher> NewEmptyStringMatcher();
std::unique_ptr<StringMatcher> NewEmptyWhiteStringMatcher();
std::unique_ptr<StringMatcher> NewMatchAny();
// Takes a compiled expression and its text.
std::unique_ptr<StringMatcher> NewRegexpMatcher(std::unique_ptr<re2::RE2> re);

// An optional literal prefix, digit groups of fixed length separated by literals, and an optional
// literal suffix, tested at the start of the text only.
struct NumDateShape {
  std::string prefix;
  std::vector<size_t> digits;           // length of each digit group, at least one group
  std::vector<std::string> separators;  // one fewer than the groups
  std::string suffix;
};
std::unique_ptr<StringMatcher> NewPrefixNumDate(NumDateShape shape);

}  // namespace torva::common::match
