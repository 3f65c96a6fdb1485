#include "libtorva/common/match/matchers.h"

#include <re2/re2.h>

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <utility>

namespace torva::match {
namespace {

// Finds a literal by testing its first and last byte at 16 positions at once and comparing the
// middle only where both agree; that skips most candidates a first-byte scan would stop at.
bool Contains(std::string_view s, std::string_view lit) {
  const size_t n = lit.size();
  if (n == 0) return true;
  if (n > s.size()) return false;
#if defined(__SSE2__)
  if (n >= 2) {
    const __m128i first = _mm_set1_epi8(lit[0]);
    const __m128i last = _mm_set1_epi8(lit[n - 1]);
    const char* p = s.data();
    const size_t candidates = s.size() - n + 1;  // start positions to test
    size_t i = 0;
    for (; i + 16 <= candidates; i += 16) {
      __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + n - 1));
      auto mask = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
      while (mask != 0) {
        unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
        if (std::memcmp(p + i + bit + 1, lit.data() + 1, n - 2) == 0) return true;
        mask &= mask - 1;
      }
    }
    if (i == candidates) return false;
    return ::memmem(p + i, s.size() - i, lit.data(), n) != nullptr;
  }
#endif
  return ::memmem(s.data(), s.size(), lit.data(), n) != nullptr;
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
  Kind kind() const override { return Kind::kSubstring; }
  std::string String() const override { return "<substring '" + lit_ + "'>"; }

 private:
  std::string lit_;
};

class Equals final : public StringMatcher {
 public:
  explicit Equals(std::string lit) : lit_(std::move(lit)) {}
  bool Match(std::string_view s) const override { return s == lit_; }
  Kind kind() const override { return Kind::kEquals; }
  std::string String() const override { return "<string '" + lit_ + "'>"; }

 private:
  std::string lit_;
};

class AltSubstring final : public StringMatcher {
 public:
  explicit AltSubstring(std::vector<std::string> lits) : lits_(std::move(lits)) {}
  bool Match(std::string_view s) const override {
    for (const auto& l : lits_) {
      if (Contains(s, l)) return true;
    }
    return false;
  }
  Kind kind() const override { return Kind::kAltSubstring; }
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
  std::string String() const override { return "<one of '" + Join(lits_) + "'>"; }

 private:
  std::vector<std::string> lits_;
};

class Prefix final : public StringMatcher {
 public:
  explicit Prefix(std::string lit) : lit_(std::move(lit)) {}
  bool Match(std::string_view s) const override { return s.starts_with(lit_); }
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
  std::string String() const override { return "<alt prefix string '" + Join(lits_) + "'>"; }

 private:
  std::vector<std::string> lits_;
};

class EmptyString final : public StringMatcher {
 public:
  bool Match(std::string_view s) const override { return s.empty(); }
  Kind kind() const override { return Kind::kEmptyString; }
  std::string String() const override { return "<empty>"; }
};

class EmptyWhiteString final : public StringMatcher {
 public:
  bool Match(std::string_view s) const override {
    for (char c : s) {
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
  Kind kind() const override { return Kind::kMatchAny; }
  std::string String() const override { return "<any>"; }
};

class Regexp final : public StringMatcher {
 public:
  explicit Regexp(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
  bool Match(std::string_view s) const override {
    return re2::RE2::PartialMatch(re2::StringPiece(s.data(), s.size()), *re_);
  }
  Kind kind() const override { return Kind::kRegexp; }
  std::string String() const override { return re_->pattern(); }

 private:
  std::unique_ptr<re2::RE2> re_;
};

class PrefixNumDate final : public StringMatcher {
 public:
  explicit PrefixNumDate(NumDateShape shape) : shape_(std::move(shape)) {
    min_len_ = shape_.prefix.size() + shape_.suffix.size();
    for (size_t d : shape_.digits) min_len_ += d;
    for (const auto& sep : shape_.separators) min_len_ += sep.size();
  }

  bool Match(std::string_view s) const override {
    if (s.size() < min_len_ || !s.starts_with(shape_.prefix)) return false;
    size_t pos = shape_.prefix.size();
    for (size_t g = 0; g < shape_.digits.size(); ++g) {
      if (g > 0) {
        const std::string& sep = shape_.separators[g - 1];
        if (s.compare(pos, sep.size(), sep) != 0) return false;
        pos += sep.size();
      }
      for (size_t end = pos + shape_.digits[g]; pos < end; ++pos) {
        if (s[pos] < '0' || s[pos] > '9') return false;
      }
    }
    return s.compare(pos, shape_.suffix.size(), shape_.suffix) == 0;
  }
  Kind kind() const override { return Kind::kPrefixNumDate; }
  std::string String() const override { return "<prefix num date>"; }

 private:
  NumDateShape shape_;
  size_t min_len_ = 0;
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
std::unique_ptr<StringMatcher> NewRegexpMatcher(std::unique_ptr<re2::RE2> re) {
  return std::make_unique<Regexp>(std::move(re));
}
std::unique_ptr<StringMatcher> NewPrefixNumDate(NumDateShape shape) {
  return std::make_unique<PrefixNumDate>(std::move(shape));
}

}  // namespace torva::match
