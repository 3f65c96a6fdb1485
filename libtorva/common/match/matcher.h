// Matcher: a compiled pattern that answers whether a text contains a match.
//
// Patterns use RE2's Perl-mode syntax. Compiling normalizes the parsed pattern and recognises the
// common shapes (a plain word, a word at the line start, a choice of words, an empty line, a line
// that starts with a date), which are answered by byte comparisons; every other pattern is answered
// by RE2. Normalization drops a leading `.*` or `^.*` and a trailing `.*` or `.*$`, so such a
// pattern is no longer tied to the first or last line of a text that holds line feeds.
//
// A Matcher is an immutable value, cheap to copy, and safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "libtorva/common/mapstr.h"
#include "libtorva/common/match/matchers.h"
#include "platform/status.h"

namespace torva::common::match {

class Matcher {
 public:
  // A matcher that matches nothing; configuration unpacking replaces it.
  Matcher() = default;

  // Compiles a pattern; an invalid pattern gives RE2's error text.
  static platform::Result<Matcher> Compile(std::string_view pattern);
  // A substring test for a literal; the empty literal matches only the empty text.
  static Matcher CompileString(std::string_view literal);

  // Fills the matcher from a configured pattern (Compile).
  platform::Status Unpack(std::string_view pattern);

  // Inline so that the usual miss (wrong length or wrong first bytes) costs no call.
  bool Match(std::string_view bytes) const {
    // One unsigned compare for min_len <= size <= max_len.
    if (bytes.size() - pre_.min_len > pre_.max_len - pre_.min_len) return false;
    if (bytes.size() >= 8) {
      uint64_t head;
      std::memcpy(&head, bytes.data(), sizeof head);
      if ((head & pre_.head_mask) != pre_.head_value) return false;
      if (pre_.head_decides) return true;
    }
    return m_->Match(bytes);
  }
  bool MatchString(std::string_view text) const { return Match(text); }

  // For a list, true when any string element matches (other elements are skipped); false for an
  // empty list and for any value that is not a list.
  bool MatchAnyString(const common::Value& v) const;
  // For a list, true when no string element fails to match; true for an empty list and for any
  // value that is not a list.
  bool MatchAllStrings(const common::Value& v) const;

  // The description of the matcher kind, such as "<prefix string 'error'>", or the expression's
  // text for the regular-expression kind.
  std::string String() const { return m_ ? m_->String() : std::string(); }
  Kind kind() const { return m_ ? m_->kind() : Kind::kRegexp; }
  bool valid() const { return m_ != nullptr; }

 private:
  explicit Matcher(std::shared_ptr<const StringMatcher> m)
      : pre_(m->prefilter()), m_(std::move(m)) {}
  Prefilter pre_ = Prefilter::Never();  // never passes while m_ is null
  std::shared_ptr<const StringMatcher> m_;
};

}  // namespace torva::common::match
