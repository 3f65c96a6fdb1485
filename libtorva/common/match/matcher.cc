/*
 * Turns a pattern into the cheapest matcher that gives the answer. Compile lets RE2 validate the
 * text, parses and normalizes it into a tree, and offers the tree to LiteralKind, which compares
 * its shape with the known ones. If no shape fits, the normalized tree is printed back to a
 * pattern and compiled by RE2. The helpers above LiteralKind only inspect trees and extract
 * literals, so all of this work is paid once per compile and not per match.
 */
#include "libtorva/common/match/matcher.h"

#include <re2/re2.h>

#include <optional>
#include <vector>

#include "libtorva/common/match/normalize.h"
#include "libtorva/common/match/syntax.h"

namespace torva::common::match {
namespace {

using platform::Result;
using platform::Status;
using syntax::Node;
using syntax::NodePtr;
using syntax::Op;

RE2::Options PerlOptions() {
  RE2::Options o;
  o.set_log_errors(false);
  return o;
}

Result<std::unique_ptr<RE2>> CompileRegexp(const std::string& pattern) {
  auto re = std::make_unique<RE2>(pattern, PerlOptions());
  if (!re->ok()) return Status::Invalid(re->error());
  return re;
}

// A case-folding literal is refused because the matchers built from these literals compare exact
// bytes.
bool IsPlainLiteral(const Node& n) {
  return n.op == Op::kLiteral && !(n.flags & syntax::kFoldCase);
}

// The literals of an alternation whose branches are all plain literals.
std::optional<std::vector<std::string>> AltLiterals(const Node& n) {
  if (n.op != Op::kAlternate) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& s : n.subs) {
    // One branch that is not a plain literal rejects the whole alternation; dropping just that
    // branch would lose matches.
    if (!IsPlainLiteral(*s)) return std::nullopt;
    out.push_back(syntax::ToUtf8(s->runes));
  }
  return out;
}

// Looks only at the operators of the direct children, so callers must still check a literal's
// flags or an alternation's branches.
bool IsConcatOf(const Node& n, std::initializer_list<Op> ops) {
  if (n.op != Op::kConcat || n.subs.size() != ops.size()) return false;
  size_t i = 0;
  for (Op op : ops) {
    if (n.subs[i++]->op != op) return false;
  }
  return true;
}

const Node& DigitClass() {
  // Parsed on first use and kept for the life of the program, so the returned reference stays
  // valid.
  static const NodePtr kDigit = syntax::Parse("\\d").value();
  return *kDigit;
}

bool IsDigitGroup(const Node& n) {
  return syntax::IsRepetitionConcat(n) && syntax::Equal(*n.subs[0], DigitClass());
}

// Accepts `^`, an optional literal, a digit group, then literals that alternate with digit groups,
// and an optional closing literal. For `^\[\d{2}:\d{2}\]` the prefix is "[", the digits are {2,
// 2}, the separator is ":" and the suffix is "]". A shape that is returned has exactly one
// separator fewer than digit groups, which the PrefixNumDate constructor relies on when it indexes
// them.
std::optional<NumDateShape> NumDate(const Node& n) {
  if (n.op != Op::kConcat || n.subs.empty() || n.subs[0]->op != Op::kBeginText) {
    return std::nullopt;
  }
  const auto& s = n.subs;
  size_t i = 1;
  NumDateShape shape;
  if (i < s.size() && IsPlainLiteral(*s[i])) shape.prefix = syntax::ToUtf8(s[i++]->runes);
  if (i >= s.size() || !IsDigitGroup(*s[i])) return std::nullopt;
  shape.digits.push_back(s[i++]->subs.size());
  while (i < s.size()) {
    if (!IsPlainLiteral(*s[i])) return std::nullopt;
    std::string lit = syntax::ToUtf8(s[i]->runes);
    // A literal is a separator only when a digit group follows, and both are consumed together.
    // Only the last element can be the suffix, so `^\d{4}-` yields digits {4} and suffix "-".
    if (i + 1 < s.size() && IsDigitGroup(*s[i + 1])) {
      shape.separators.push_back(std::move(lit));
      shape.digits.push_back(s[i + 1]->subs.size());
      i += 2;
    } else if (i + 1 == s.size()) {
      shape.suffix = std::move(lit);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return shape;
}

NodePtr NormalizedParse(std::string_view pattern) {
  // The parse result is taken unchecked, so this is only for fixed patterns that the parser
  // accepts.
  return Normalize(syntax::Parse(pattern).value());
}

bool EqualsAnyOf(const Node& n, std::initializer_list<std::string_view> patterns) {
  for (auto p : patterns) {
    // The fixed patterns go through the same normalization as `n`, so both sides are compared in
    // the same form.
    if (syntax::Equal(n, *NormalizedParse(p))) return true;
  }
  return false;
}

// Picks the matcher for a normalized tree; null when only a regular expression will do.
std::unique_ptr<StringMatcher> LiteralKind(const Node& n) {
  if (IsPlainLiteral(n)) return NewSubstringMatcher(syntax::ToUtf8(n.runes));
  if (IsConcatOf(n, {Op::kBeginText, Op::kLiteral, Op::kEndText}) && IsPlainLiteral(*n.subs[1]) &&
      !(n.flags & syntax::kFoldCase)) {
    return NewEqualsMatcher(syntax::ToUtf8(n.subs[1]->runes));
  }
  if (auto lits = AltLiterals(n)) return NewAltSubstringMatcher(std::move(*lits));
  if (IsConcatOf(n, {Op::kBeginText, Op::kAlternate, Op::kEndText})) {
    if (auto lits = AltLiterals(*n.subs[1])) return NewOneOfMatcher(std::move(*lits));
  }
  if (IsConcatOf(n, {Op::kBeginText, Op::kLiteral}) && IsPlainLiteral(*n.subs[1]) &&
      !(n.flags & syntax::kFoldCase)) {
    return NewPrefixMatcher(syntax::ToUtf8(n.subs[1]->runes));
  }
  if (IsConcatOf(n, {Op::kBeginText, Op::kAlternate})) {
    if (auto lits = AltLiterals(*n.subs[1])) return NewAltPrefixMatcher(std::move(*lits));
  }
  if (auto shape = NumDate(n)) return NewPrefixNumDate(std::move(*shape));
  if (EqualsAnyOf(n, {"^$"})) return NewEmptyStringMatcher();
  if (EqualsAnyOf(n, {"^\\s*$"})) return NewEmptyWhiteStringMatcher();
  // The empty match is what `^.*` and `.*$` normalize to; it matches every text, as `.*` does.
  if (n.op == Op::kEmptyMatch || EqualsAnyOf(n, {".*", "^.*", "^.*$", ".*$"})) {
    return NewMatchAny();
  }
  return nullptr;
}

}  // namespace

Result<Matcher> Matcher::Compile(std::string_view pattern) {
  std::string text(pattern);
  // RE2 is the judge of what is a valid pattern; its error text is what users see.
  auto checked = CompileRegexp(text);
  // Returning here keeps a pattern that RE2 refuses from reaching the project's own parser.
  if (!checked.ok()) return checked.status();
  auto parsed = syntax::Parse(pattern);
  if (!parsed.ok()) {
    // Valid syntax that the fast paths never cover (Unicode classes and the like).
    return Matcher(NewRegexpMatcher(std::move(checked).value()));
  }
  NodePtr tree = Normalize(std::move(parsed).value());
  if (auto m = LiteralKind(*tree)) return Matcher(std::move(m));
  // RE2 now gets the normalized pattern, so String() on such a matcher may differ from the text
  // that was configured. The early return above keeps the text as written.
  auto re = CompileRegexp(syntax::ToPattern(*tree));
  if (!re.ok()) return re.status();
  return Matcher(NewRegexpMatcher(std::move(re).value()));
}

Matcher Matcher::CompileString(std::string_view literal) {
  // A substring matcher for the empty literal would match every text, since Contains finds it
  // everywhere.
  if (literal.empty()) return Matcher(NewEmptyStringMatcher());
  return Matcher(NewSubstringMatcher(std::string(literal)));
}

bool Matcher::MatchAnyString(const common::Value& v) const {
  const common::List* list = v.AsList();
  if (list == nullptr) return false;
  for (const auto& e : *list) {
    const std::string* s = e.AsString();
    if (s != nullptr && Match(*s)) return true;
  }
  return false;
}

bool Matcher::MatchAllStrings(const common::Value& v) const {
  const common::List* list = v.AsList();
  if (list == nullptr) return true;
  for (const auto& e : *list) {
    const std::string* s = e.AsString();
    if (s != nullptr && !Match(*s)) return false;
  }
  return true;
}

Status Matcher::Unpack(std::string_view pattern) {
  auto m = Compile(pattern);
  // The assignment is reached only on success, so a bad pattern leaves the current matcher as it
  // was.
  if (!m.ok()) return m.status();
  *this = std::move(m).value();
  return Status::OK();
}

}  // namespace torva::common::match
