/*
 * Turns configuration texts into durations, regular expressions, byte sizes and permission bits,
 * and durations back into text. The parsing functions work on text alone and return a status for
 * bad input. The Unpack hooks start from a RawValue, choose a path by its kind, and report bad
 * content through raw.Error. Amounts are checked against their range before they are returned or
 * stored, so one that is too large is an error and does not wrap.
 */
#include "libtorva/cfg/types.h"

#include <re2/re2.h>

#include <cctype>
#include <cmath>
#include <limits>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/node.h"

namespace torva::cfg {
namespace {

using std::chrono::nanoseconds;

platform::Status InvalidDuration(std::string_view text) {
  return platform::Status::Invalid("invalid duration \"" + std::string(text) + "\"");
}

// Nanoseconds per unit; 0 when the unit is unknown.
uint64_t UnitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;  // us, µs (micro), μs (mu)
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000ULL;
  if (u == "m") return 60ULL * 1000000000ULL;
  if (u == "h") return 3600ULL * 1000000000ULL;
  return 0;
}

// Writes frac padded to `digits` places with trailing zeros cut, or nothing for zero:
// Fraction(500, 3) is ".5" and Fraction(5, 3) is ".005".
std::string Fraction(uint64_t frac, int digits) {
  std::string s(static_cast<size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    s[static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  while (!s.empty() && s.back() == '0') s.pop_back();
  return s.empty() ? s : "." + s;
}

}  // namespace

// Adds up number and unit pairs until the text is used up; a sign in front covers the whole sum.
// "1m30s" adds 60000000000 and 30000000000 nanoseconds.
platform::Result<nanoseconds> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return nanoseconds(0);
  if (s.empty()) return InvalidDuration(text);
  // The sum is kept as an unsigned magnitude of at most INT64_MAX, so negating it at the end
  // cannot overflow.
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || std::isdigit(static_cast<unsigned char>(s[0])))) {
      return InvalidDuration(text);
    }
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      // Leaves room for whole * 10 + 9, the largest possible next step, within kLimit.
      if (whole > (kLimit - 9) / 10) return InvalidDuration(text);
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      for (; j < s.size() && std::isdigit(static_cast<unsigned char>(s[j])); ++j) {
        if (frac <= (kLimit - 9) / 10) {  // further digits cannot change the result
          frac = frac * 10 + static_cast<uint64_t>(s[j] - '0');
          scale *= 10;
        }
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Digits on one side of the point are enough: ".5m" and "1.s" pass, ".s" does not.
    if (!pre && !post) return InvalidDuration(text);
    // The unit runs to the next digit or point. In "1..5s" the second point leaves it empty, hence
    // the missing unit error.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !std::isdigit(static_cast<unsigned char>(s[k]))) ++k;
    if (k == 0) {
      return platform::Status::Invalid("missing unit in duration \"" + std::string(text) + "\"");
    }
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t per = UnitNanos(unit);
    if (per == 0) {
      return platform::Status::Invalid("unknown unit \"" + std::string(unit) + "\" in duration \"" +
                                       std::string(text) + "\"");
    }
    if (whole > kLimit / per) return InvalidDuration(text);
    uint64_t v = whole * per;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale is 10, so 1800000000000 is added to 3600000000000. Parts
      // below a nanosecond are cut off. The unsigned sum has room above kLimit, so the next check
      // sees it unwrapped.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(per) / scale));
      if (v > kLimit) return InvalidDuration(text);
    }
    if (total > kLimit - v) return InvalidDuration(text);
    total += v;
  }
  int64_t signed_total = static_cast<int64_t>(total);
  return nanoseconds(neg ? -signed_total : signed_total);
}

std::string FormatDuration(nanoseconds d) {
  int64_t v = d.count();
  if (v == 0) return "0s";
  bool neg = v < 0;
  // Negating in unsigned arithmetic also gives the magnitude of INT64_MIN, whose negation does not
  // fit int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (u < 1000000000ULL) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = std::to_string(u / 1000) + Fraction(u % 1000, 3) + "\xC2\xB5s";
    } else {
      out = std::to_string(u / 1000000) + Fraction(u % 1000000, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    // Built from right to left. Once a larger unit is needed the smaller ones stay, even at zero,
    // so 72 hours reads "72h0m0s".
    out = std::to_string(secs % 60) + Fraction(u % 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      if (mins / 60 > 0) out = std::to_string(mins / 60) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// ---- Regexp.

platform::Result<Regexp> Regexp::Compile(std::string_view pattern) {
  RE2::Options opts;
  // RE2 would otherwise write pattern errors to its log; here they go back to the caller as a
  // status.
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) {
    return platform::Status::Invalid("Failed to compile regular expression with '" +
                                     std::string(pattern) + "'");
  }
  Regexp r;
  r.pattern_ = std::string(pattern);
  r.re_ = std::move(re);
  return r;
}

bool Regexp::Match(std::string_view text) const {
  return re_ && RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *re_);
}

// Null and non-scalar values are refused; other scalars are compiled from their text form. *out
// changes only on success.
platform::Status Regexp::Unpack(const RawValue& raw, Regexp* out) {
  if (!raw.IsScalar() || raw.IsNull()) return detail::ConvertError(raw, "regexp");
  platform::Result<Regexp> r = Compile(raw.Scalar().ToText());
  if (!r.ok()) return raw.Error(r.status().message());
  *out = std::move(*r);
  return platform::Status::OK();
}

// ---- ByteSize.

platform::Result<ByteSize> ByteSize::Parse(std::string_view text) {
  auto invalid = [&] {
    return platform::Status::Invalid("invalid byte size '" + std::string(text) + "'");
  };
  std::string_view s = text;
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // A sign does not count as part of the number, so "-1MB" fails at once. "1.2.3" passes this scan
  // and fails in ParseFloatText.
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  if (i == 0) return invalid();
  double number = 0;
  if (!detail::ParseFloatText(s.substr(0, i), &number)) return invalid();
  std::string_view rest = s.substr(i);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) {
    rest.remove_prefix(1);
  }
  std::string unit;
  for (char c : rest) unit += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  double mult = 0;
  // The position gives the power: in "mib" the 'm' is at index 1, so exp is 2, and the tail "ib"
  // selects 1024 * 1024.
  static const char kPrefixes[] = "kmgtpe";
  if (unit.empty() || unit == "b") {
    mult = 1;
  } else {
    size_t p = std::string_view(kPrefixes).find(unit[0]);
    if (p == std::string_view::npos) return invalid();
    std::string_view tail = std::string_view(unit).substr(1);
    int exp = static_cast<int>(p) + 1;
    if (tail.empty() || tail == "b") {
      mult = std::pow(1000.0, exp);
    } else if (tail == "i" || tail == "ib") {
      mult = std::pow(1024.0, exp);
    } else {
      return invalid();
    }
  }
  double bytes = number * mult;
  // The bound is 2^64, tested on the double because converting a value that does not fit uint64_t
  // is undefined. Below it, a fraction of a byte is cut off.
  if (!std::isfinite(bytes) || bytes >= 18446744073709551616.0) return invalid();
  return ByteSize{static_cast<uint64_t>(bytes)};
}

platform::Status ByteSize::Unpack(const RawValue& raw, ByteSize* out) {
  Value v = raw.Scalar();
  if (v.is_string()) {
    platform::Result<ByteSize> b = Parse(v.as_string());
    if (!b.ok()) return raw.Error(b.status().message());
    *out = *b;
    return platform::Status::OK();
  }
  SKARVEL_ASSIGN_OR_RETURN(out->bytes,
                           detail::ToUnsigned(raw, std::numeric_limits<uint64_t>::max(), "uint64"));
  return platform::Status::OK();
}

// ---- FileMode.

platform::Status FileMode::Unpack(const RawValue& raw, FileMode* out) {
  Value v = raw.Scalar();
  uint64_t mode = 0;
  if (v.is_string()) {
    std::string_view s = v.as_string();
    // The digits are read as octal with or without "0o", so "0o750" and "0750" mean the same.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) s.remove_prefix(2);
    if (s.empty()) return raw.Error("invalid file mode '" + v.as_string() + "'");
    for (char c : s) {
      // Testing mode in each round stops a long text before the number can overflow.
      if (c < '0' || c > '7' || mode > 07777) {
        return raw.Error("invalid file mode '" + v.as_string() + "'");
      }
      mode = mode * 8 + static_cast<uint64_t>(c - '0');
    }
  } else if (v.is_int() || v.is_uint()) {
    // An integer is taken by value, without reading its digits as octal. The wide limit leaves the
    // range to the check below, so 28672 gets the file mode message.
    SKARVEL_ASSIGN_OR_RETURN(mode, detail::ToUnsigned(raw, UINT64_MAX, "uint32"));
  } else {
    return detail::ConvertError(raw, "file mode");
  }
  // Texts need this too: "70000" passes 07777 on its last digit, after the loop's final test.
  if (mode > 07777) return raw.Error("invalid file mode '" + v.ToText() + "'");
  out->mode = static_cast<uint32_t>(mode);
  return platform::Status::OK();
}

}  // namespace torva::cfg
