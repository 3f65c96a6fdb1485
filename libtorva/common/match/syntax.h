// The parsed form of a pattern: a tree whose node kinds are those of the RE2 syntax, a parser for
// the subset of the syntax that the matcher's fast paths care about, and a printer that turns a
// tree back into a pattern with the same meaning.
//
// Nodes are immutable and shared: a counted repetition x{n} is simplified into a concatenation of n
// references to one and the same node, and that identity is how such a repetition is recognised.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/status.h"

namespace torva::common::match::syntax {

enum class Op : uint8_t {
  kNoMatch,
  kEmptyMatch,
  kLiteral,  // a sequence of characters
  kCharClass,
  kAnyCharNotNL,
  kAnyChar,
  kBeginLine,
  kEndLine,
  kBeginText,
  kEndText,
  kWordBoundary,
  kNoWordBoundary,
  kCapture,
  kStar,
  kPlus,
  kQuest,
  kRepeat,
  kConcat,
  kAlternate,
};

enum Flag : uint8_t {
  kFoldCase = 1,   // case-insensitive literal or class
  kNonGreedy = 2,  // a repetition that prefers fewer matches
};

struct Node;
using NodePtr = std::shared_ptr<const Node>;

struct Node {
  Op op = Op::kEmptyMatch;
  uint8_t flags = 0;
  std::u32string runes;                               // kLiteral
  std::vector<std::pair<char32_t, char32_t>> ranges;  // kCharClass: sorted, disjoint, inclusive
  bool negated = false;                               // kCharClass: matches what is not in ranges
  int min = 0, max = 0;                               // kRepeat; max -1 means no upper bound
  std::vector<NodePtr> subs;

  static NodePtr Make(Op op, uint8_t flags = 0, std::vector<NodePtr> subs = {});
};

// Parses a pattern in RE2's Perl-mode syntax. Returns kUnsupported for valid syntax outside the
// subset this parser knows (Unicode classes, \Q..\E, octal escapes and the like) and kInvalid for
// text that is not a pattern; callers validate with RE2 itself first and fall back to it.
platform::Result<NodePtr> Parse(std::string_view pattern);

// Structural equality: same kind, flags, bounds, characters and equal sub-trees in order.
bool Equal(const Node& a, const Node& b);

// A concatenation of at least two elements that are all the same node (by identity).
bool IsRepetitionConcat(const Node& n);

// A pattern (RE2 Perl-mode syntax, no global flags) that matches exactly what the tree matches.
std::string ToPattern(const Node& n);

// The characters of a literal as UTF-8.
std::string ToUtf8(std::u32string_view runes);

}  // namespace torva::common::match::syntax
