/*
 * Implements the matcher kinds, each a small class that owns its literals, template or compiled
 * expression and is created through a New function. Match gives the full answer for a text. The
 * prefilter describes a cheap test on size and first 8 bytes that Matcher::Match runs before the
 * virtual call. It must therefore never refuse a text that Match accepts, and head_decides may be
 * set only where passing the test already proves a match. Apart from construction nothing changes
 * the state.
 */
#include "libtorva/common/match/matchers.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

#include "libtorva/common/match/literal_search.h"

namespace torva::common::match {
namespace {

// Fills the head test with the bits of the first (up to eight) bytes on which all literals agree.
Prefilter WithHead(Prefilter f, const std::vector<std::string>& lits) {
  // Leaves the filter as it is for an empty list, since the code below reads lits[0].
  if (lits.empty()) return f;
  size_t common = 8;
  // Bytes beyond the shortest literal are not common to all of them, so their mask stays zero and
  // they are not tested.
  for (const auto& l : lits) common = std::min(common, l.size());
  unsigned char mask[8] = {};
  unsigned char value[8] = {};
  for (size_t i = 0; i < common; ++i) {
    auto agree = static_cast<unsigned char>(0xFF);
    // Keeps the bits in which `l` equals the first literal. For "ERROR" and "WARN" the first bytes
    // 0x45 and 0x57 differ in 0x12, so the mask is 0xED and the value 0x45. A 'U' (0x55) passes as
    // well, which is why Match must still run after this test.
    for (const auto& l : lits) agree &= static_cast<unsigned char>(~(l[i] ^ lits[0][i]));
    mask[i] = agree;
    value[i] = static_cast<unsigned char>(lits[0][i]) & agree;
  }
  // Matcher::Match copies the text's head into an integer in the same way, so the comparison holds
  // for either byte order.
  std::memcpy(&f.head_mask, mask, 8);
  std::memcpy(&f.head_value, value, 8);
  return f;
}

size_t MinSize(const std::vector<std::string>& lits) {
  // An empty list gives 0 and not SIZE_MAX, so that the minimum stays a usable bound.
  size_t n = lits.empty() ? 0 : SIZE_MAX;
  for (const auto& l : lits) n = std::min(n, l.size());
  return n;
}

size_t MaxSize(const std::vector<std::string>& lits) {
  size_t n = 0;
  for (const auto& l : lits) n = std::max(n, l.size());
  return n;
}

std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    out += v[i];
  }
  return out;
}

class Substring final : public StringMatcher {
 public:
  explicit Substring(std::string lit) : lit_(std::move(lit)) {}
  bool Match(std::string_view s) const override { return Contains(s, lit_); }
  // Only the size can be tested, because the literal may start anywhere in the text.
  Prefilter prefilter() const override { return {.min_len = lit_.size()}; }
  Kind kind() const override { return Kind::kSubstring; }
  std::string String() const override { return "<substring '" + lit_ + "'>"; }

 private:
  std::string lit_;
};

class Equals final : public StringMatcher {
 public:
  explicit Equals(std::string lit) : lit_(std::move(lit)) {}
  bool Match(std::string_view s) const override { return s == lit_; }
  // For an 8-byte literal, equal size and equal head mean equal texts, so Match need not be
  // called. From 9 bytes on, the head no longer covers the whole literal.
  Prefilter prefilter() const override {
    // The head is only looked at in texts of at least 8 bytes, here of exactly the literal's size.
    return WithHead(
        {.min_len = lit_.size(), .max_len = lit_.size(), .head_decides = lit_.size() <= 8}, {lit_});
  }
  Kind kind() const override { return Kind::kEquals; }
  std::string String() const override { return "<string '" + lit_ + "'>"; }

 private:
  std::string lit_;
};

class AltSubstring final : public StringMatcher {
 public:
  explicit AltSubstring(std::vector<std::string> lits) : lits_(std::move(lits)) {}
  bool Match(std::string_view s) const override {
    // Each literal gets its own search over the text, so a miss costs one pass per literal.
    for (const auto& l : lits_) {
      if (Contains(s, l)) return true;
    }
    return false;
  }
  Kind kind() const override { return Kind::kAltSubstring; }
  Prefilter prefilter() const override { return {.min_len = MinSize(lits_)}; }
  std::string String() const override { return "<alt substring '" + Join(lits_) + "'>"; }

 private:
  std::vector<std::string> lits_;
};

class OneOf final : public StringMatcher {
 public:
  explicit OneOf(std::vector<std::string> lits) : lits_(std::move(lits)) {}
  bool Match(std::string_view s) const override {
    for (const auto& l : lits_) {
      if (s == l) return true;
    }
    return false;
  }
  Kind kind() const override { return Kind::kOneOf; }
  Prefilter prefilter() const override {
    // The size range may include lengths that no literal has: literals of 8 and 10 bytes let a
    // 9-byte text through. The head holds only shared bits, so Match still has to compare.
    return WithHead({.min_len = MinSize(lits_), .max_len = MaxSize(lits_)}, lits_);
  }
  std::string String() const override { return "<one of '" + Join(lits_) + "'>"; }

 private:
  std::vector<std::string> lits_;
};

class Prefix final : public StringMatcher {
 public:
  explicit Prefix(std::string lit) : lit_(std::move(lit)) {}
  bool Match(std::string_view s) const override { return s.starts_with(lit_); }
  Prefilter prefilter() const override {
    // Up to 8 bytes the mask covers the whole prefix, so a passing head is a match: "error" sets
    // five mask bytes and leaves three zero. A longer prefix still needs Match for the rest.
    return WithHead({.min_len = lit_.size(), .head_decides = lit_.size() <= 8}, {lit_});
  }
  Kind kind() const override { return Kind::kPrefix; }
  std::string String() const override { return "<prefix string '" + lit_ + "'>"; }

 private:
  std::string lit_;
};

class AltPrefix final : public StringMatcher {
 public:
  explicit AltPrefix(std::vector<std::string> lits) : lits_(std::move(lits)) {}
  bool Match(std::string_view s) const override {
    for (const auto& l : lits_) {
      if (s.starts_with(l)) return true;
    }
    return false;
  }
  Kind kind() const override { return Kind::kAltPrefix; }
  // The shortest literal sets the minimum size, and head_decides stays unset because the mask
  // covers only bits that all the literals share.
  Prefilter prefilter() const override { return WithHead({.min_len = MinSize(lits_)}, lits_); }
  std::string String() const override { return "<alt prefix string '" + Join(lits_) + "'>"; }

 private:
  std::vector<std::string> lits_;
};

class EmptyString final : public StringMatcher {
 public:
  bool Match(std::string_view s) const override { return s.empty(); }
  // The size test alone refuses every text that is not empty.
  Prefilter prefilter() const override { return {.max_len = 0}; }
  Kind kind() const override { return Kind::kEmptyString; }
  std::string String() const override { return "<empty>"; }
};

class EmptyWhiteString final : public StringMatcher {
 public:
  bool Match(std::string_view s) const override {
    for (char c : s) {
      // These five bytes are RE2's `\s`, which has no vertical tab; adding '\v' would break
      // agreement with `^\s*$`. An empty text passes because the loop finds nothing to refuse.
      if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') return false;
    }
    return true;
  }
  Kind kind() const override { return Kind::kEmptyWhiteString; }
  std::string String() const override { return "<empty whitespace>"; }
};

class MatchAny final : public StringMatcher {
 public:
  bool Match(std::string_view) const override { return true; }
  // No head bits are asked for, so texts of 8 bytes or more are accepted without a virtual call.
  // Shorter ones still reach Match.
  Prefilter prefilter() const override { return {.head_decides = true}; }
  Kind kind() const override { return Kind::kMatchAny; }
  std::string String() const override { return "<any>"; }
};

class Regexp final : public StringMatcher {
 public:
  explicit Regexp(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override {
    // The length is passed along, so the text needs no terminator and may contain zero bytes.
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
  }
  Kind kind() const override { return Kind::kRegexp; }
  std::string String() const override { return re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

// The shape is compiled into one template of fixed length: each byte is either a literal byte or
// an ASCII digit. A template of up to 16 bytes is checked with a single 16-byte compare.
class PrefixNumDate final : public StringMatcher {
 public:
  // Lays the shape out byte by byte. Prefix "[", digits {2, 2}, separator ":" and suffix "]" give
  // the template "[00:00]", with digit_ set at positions 1, 2, 4 and 5. There must be a separator
  // for each digit group after the first.
  explicit PrefixNumDate(const NumDateShape& shape) {
    auto literal = [&](const std::string& lit) {
      tmpl_ += lit;
      digit_.insert(digit_.end(), lit.size(), false);
    };
    literal(shape.prefix);
    for (size_t g = 0; g < shape.digits.size(); ++g) {
      if (g > 0) literal(shape.separators[g - 1]);
      tmpl_.append(shape.digits[g], '0');
      digit_.insert(digit_.end(), shape.digits[g], true);
    }
    literal(shape.suffix);
    // Each template byte sets exactly one of the two masks. Positions after the template's end
    // stay zero in both, so whatever the text holds there is ignored.
    for (size_t i = 0; i < tmpl_.size() && i < 16; ++i) {
      (digit_[i] ? digit_mask_ : lit_mask_)[i] = 0xFF;
      lit_value_[i] = static_cast<unsigned char>(tmpl_[i]);
    }
  }

  bool Match(std::string_view s) const override {
    const size_t n = tmpl_.size();
    // Both paths below read the first n bytes, so a shorter text has to leave here.
    if (s.size() < n) return false;
#if defined(__SSE2__)
    // The load reads 16 bytes, so the text must have that many even when the template is shorter.
    // Other cases use the byte loop.
    if (n <= 16 && s.size() >= 16) {
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data()));
      const __m128i lit_ok =
          _mm_cmpeq_epi8(x, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lit_value_)));
      // The subtraction wraps, so one unsigned bound checks both ends of the range: '5' becomes 5,
      // ':' becomes 10 and '/' becomes 255. SSE2 has no unsigned byte compare, so the minimum with
      // 9 is compared with the value itself, and they are equal only for 0 to 9.
      const __m128i t = _mm_sub_epi8(x, _mm_set1_epi8('0'));
      const __m128i digit_ok = _mm_cmpeq_epi8(_mm_min_epu8(t, _mm_set1_epi8(9)), t);
      // Marks the bytes that fail the test their mask asks for; a failed test in a position the
      // mask leaves out does not count.
      const __m128i bad = _mm_or_si128(
          _mm_andnot_si128(lit_ok, _mm_loadu_si128(reinterpret_cast<const __m128i*>(lit_mask_))),
          _mm_andnot_si128(digit_ok,
                           _mm_loadu_si128(reinterpret_cast<const __m128i*>(digit_mask_))));
      return _mm_movemask_epi8(bad) == 0;
    }
#endif
    for (size_t i = 0; i < n; ++i) {
      const char c = s[i];
      if (digit_[i] ? (c < '0' || c > '9') : c != tmpl_[i]) return false;
    }
    return true;
  }
  Prefilter prefilter() const override {
    Prefilter f{.min_len = tmpl_.size()};
    unsigned char mask[8] = {};
    unsigned char value[8] = {};
    for (size_t i = 0; i < tmpl_.size() && i < 8; ++i) {
      // Every ASCII digit is 0x3_.
      mask[i] = digit_[i] ? 0xF0 : 0xFF;
      value[i] = digit_[i] ? 0x30 : static_cast<unsigned char>(tmpl_[i]);
    }
    std::memcpy(&f.head_mask, mask, 8);
    std::memcpy(&f.head_value, value, 8);
    return f;
  }
  Kind kind() const override { return Kind::kPrefixNumDate; }
  std::string String() const override { return "<prefix num date>"; }

 private:
  std::string tmpl_;         // literal bytes; '0' where a digit goes
  std::vector<bool> digit_;  // per template byte: a digit goes there
  // These three arrays hold the first 16 template bytes for the vector compare. lit_value_ also
  // has '0' at digit positions, but lit_mask_ is zero there, so that value is never required.
  unsigned char lit_mask_[16] = {};
  unsigned char digit_mask_[16] = {};
  unsigned char lit_value_[16] = {};
};

}  // namespace

std::unique_ptr<StringMatcher> NewSubstringMatcher(std::string literal) {
  return std::make_unique<Substring>(std::move(literal));
}
std::unique_ptr<StringMatcher> NewEqualsMatcher(std::string literal) {
  return std::make_unique<Equals>(std::move(literal));
}
std::unique_ptr<StringMatcher> NewAltSubstringMatcher(std::vector<std::string> literals) {
  return std::make_unique<AltSubstring>(std::move(literals));
}
std::unique_ptr<StringMatcher> NewOneOfMatcher(std::vector<std::string> literals) {
  return std::make_unique<OneOf>(std::move(literals));
}
std::unique_ptr<StringMatcher> NewPrefixMatcher(std::string literal) {
  return std::make_unique<Prefix>(std::move(literal));
}
std::unique_ptr<StringMatcher> NewAltPrefixMatcher(std::vector<std::string> literals) {
  return std::make_unique<AltPrefix>(std::move(literals));
}
std::unique_ptr<StringMatcher> NewEmptyStringMatcher() { return std::make_unique<EmptyString>(); }
std::unique_ptr<StringMatcher> NewEmptyWhiteStringMatcher() {
  return std::make_unique<EmptyWhiteString>();
}
std::unique_ptr<StringMatcher> NewMatchAny() { return std::make_unique<MatchAny>(); }
// Takes over the expression, which must not be null, because Match and String dereference it
// unchecked.
std::unique_ptr<StringMatcher> NewRegexpMatcher(std::unique_ptr<re2::RE2> re) {
  return std::make_unique<Regexp>(std::move(re));
}
std::unique_ptr<StringMatcher> NewPrefixNumDate(NumDateShape shape) {
  return std::make_unique<PrefixNumDate>(std::move(shape));
}

}  // namespace torva::common::match
