#include "libtorva/common/json_encoder.h"

#include <simdjson.h>

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libtorva/common/json_fields.h"

namespace torva::common {
namespace {

// 0: byte copied as is; 1: needs an escape; 2: starts (or breaks) a multi-byte sequence.
constexpr std::array<uint8_t, 256> MakeClassTable() {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  t['<'] = 1;
  t['>'] = 1;
  t['&'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr std::array<uint8_t, 256> kClass = MakeClassTable();

// Bytes of a word in which a byte is zero have their top bit set; the lowest flagged byte is
// always a true zero (a borrow only flags bytes above one).
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kHighs = 0x8080808080808080ULL;
inline uint64_t ZeroBytes(uint64_t x) { return (x - kOnes) & ~x & kHighs; }

// Flags the bytes of an 8-byte word that are not copied as they are (kClass != 0): controls,
// bytes from 0x80 up, and '"', '\', '<', '>', '&'. The lowest flag is exact, as in ZeroBytes.
inline uint64_t SpecialBytes(uint64_t x) {
  return ((x - 0x20 * kOnes) & ~x & kHighs) | (x & kHighs) | ZeroBytes(x ^ ('"' * kOnes)) |
         ZeroBytes(x ^ ('\\' * kOnes)) | ZeroBytes(x ^ ('<' * kOnes)) |
         ZeroBytes(x ^ ('>' * kOnes)) | ZeroBytes(x ^ ('&' * kOnes));
}

// The first flagged byte of SpecialBytes in memory order.
inline size_t FirstFlagged(uint64_t flags) {
  return static_cast<size_t>(__builtin_ctzll(flags) / 8);
}

// The index of the first byte from `i` on that is not copied as it is, or `n`. Text is mostly
// plain, so it is scanned 16 and 8 bytes at a time, reading nothing outside [0, n). Bytes before
// `i` are not looked at again.
[[gnu::always_inline]] inline size_t SkipPlain(const unsigned char* p, size_t i, size_t n) {
#if defined(__SSE2__)
  if (i + 16 <= n) {
    const __m128i limit = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lt = _mm_set1_epi8('<');
    const __m128i gt = _mm_set1_epi8('>');
    const __m128i amp = _mm_set1_epi8('&');
    for (; i + 16 <= n; i += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      // A signed compare: below 0x20 are the controls and, as negatives, the bytes from 0x80 up.
      __m128i m = _mm_cmplt_epi8(v, limit);
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, quote));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, backslash));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, lt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, gt));
      m = _mm_or_si128(m, _mm_cmpeq_epi8(v, amp));
      if (const int mask = _mm_movemask_epi8(m); mask != 0) return i + __builtin_ctz(mask);
    }
  }
#endif
  // The first byte in memory is the word's lowest only on little-endian machines.
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t x;
    for (; i + 8 <= n; i += 8) {
      std::memcpy(&x, p + i, 8);
      if (const uint64_t f = SpecialBytes(x); f != 0) return i + FirstFlagged(f);
    }
    if (i < n && n >= 8) {
      // The last eight bytes, overlapping those before `i`, whose flags are dropped. A byte
      // before `i` that was escaped may falsely flag one after it, so a flag only says where
      // the exact scan below starts.
      std::memcpy(&x, p + n - 8, 8);
      const uint64_t f = SpecialBytes(x) & (~uint64_t{0} << (8 * (i - (n - 8))));
      if (f == 0) return n;
      i = n - 8 + FirstFlagged(f);
    } else if (n - i >= 4) {
      // A short text: its first and last four bytes, which overlap, in one word.
      uint32_t lo;
      uint32_t hi;
      std::memcpy(&lo, p + i, 4);
      std::memcpy(&hi, p + n - 4, 4);
      const uint64_t f = SpecialBytes(lo | (uint64_t{hi} << 32));
      if (f == 0) return n;
      const size_t k = FirstFlagged(f);
      return k < 4 ? i + k : n - 8 + k;
    }
  }
  while (i < n && kClass[p[i]] == 0) ++i;
  return i;
}

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[0], or 0 when the bytes there are not one.
size_t Utf8SequenceLength(const unsigned char* s, size_t n) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < n && s[i] >= lo && s[i] <= hi;
  };
  unsigned char c = s[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

void AppendEscape(std::string* out, unsigned char c) {
  switch (c) {
    case '"':
      out->append("\\\"");
      return;
    case '\\':
      out->append("\\\\");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    default: {
      char buf[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out->append(buf, 6);
    }
  }
}

platform::Status Unsupported(double d) {
  return platform::Status::Invalid(std::string("json: unsupported value: ") +
                                   (std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf")));
}

// The shortest text that reads back to `d`; exponent form outside [1e-6, 1e21), with a one-digit
// negative exponent written without its leading zero ("1e-7").
platform::Status AppendDouble(std::string* out, double d) {
  if (!std::isfinite(d)) return Unsupported(d);
  char buf[64];
  double a = std::fabs(d);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof(buf), d,
                           sci ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(res.ptr - buf);
  if (sci && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out->append(buf, n);
  return platform::Status::OK();
}

// "%.6f" of `d` by integer arithmetic, for the usual magnitudes: false when `d` is out of range
// or its seventh decimal lies so close to a tie that the scaled product cannot be trusted to
// round as the exact value does; the caller then formats it exactly.
bool AppendFloatFast(std::string* out, double d) {
  const double a = std::fabs(d);
  if (!(a < 1e6)) return false;
  // Below 1e12 the product errs by less than 2^-14 (half a unit in its last place).
  const double scaled = a * 1e6;
  const double whole = std::floor(scaled);
  if (std::fabs(scaled - whole - 0.5) < 1e-3) return false;
  const auto r = static_cast<uint64_t>(scaled - whole < 0.5 ? whole : whole + 1);
  char buf[32];
  char* end = buf + sizeof(buf);
  char* p = end;
  uint64_t frac = r % 1000000;
  for (int k = 0; k < 6; ++k, frac /= 10) *--p = static_cast<char>('0' + frac % 10);
  *--p = '.';
  uint64_t integer = r / 1000000;
  do {
    *--p = static_cast<char>('0' + integer % 10);
    integer /= 10;
  } while (integer != 0);
  if (std::signbit(d)) *--p = '-';
  out->append(p, static_cast<size_t>(end - p));
  return true;
}

platform::Status AppendFloat(std::string* out, double d) {
  if (!std::isfinite(d)) return Unsupported(d);
  if (AppendFloatFast(out, d)) return platform::Status::OK();
  char buf[400];  // the widest "%.6f" of a finite double fits
  auto res = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed, 6);
  out->append(buf, res.ptr);
  return platform::Status::OK();
}

template <typename I>
void AppendInteger(std::string* out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
}

void Newline(std::string* out, const JsonOptions& o, int depth) {
  if (!o.indent) return;
  out->push_back('\n');
  out->append(static_cast<size_t>(depth) * 2, ' ');
}

platform::Status Encode(std::string* out, const Value& v, const JsonOptions& o, int depth);

// `sep`, then the quoted key and ':'; a key with nothing to escape, as keys usually are, in one
// append.
void AppendMemberName(std::string* out, char sep, std::string_view key, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(key.data());
  const size_t n = key.size();
  if (SkipPlain(p, 0, n) != n) {
    out->push_back(sep);
    AppendJsonString(out, key, escape_html);
    out->push_back(':');
    return;
  }
  const size_t at = out->size();
  out->append(n + 4, '"');
  char* d = out->data() + at;
  d[0] = sep;
  if (n != 0) std::memcpy(d + 2, p, n);
  d[n + 3] = ':';
}

platform::Status EncodeMap(std::string* out, const MapStr& m, const JsonOptions& o, int depth) {
  if (m.empty()) {
    out->append("{}");
    return platform::Status::OK();
  }
  char sep = '{';
  for (const auto& [k, v] : m) {
    if (o.indent) {
      out->push_back(sep);
      Newline(out, o, depth + 1);
      AppendJsonString(out, k, o.escape_html);
      out->append(": ");
    } else {
      AppendMemberName(out, sep, k, o.escape_html);
    }
    sep = ',';
    SKARVEL_RETURN_IF_ERROR(Encode(out, v, o, depth + 1));
  }
  Newline(out, o, depth);
  out->push_back('}');
  return platform::Status::OK();
}

platform::Status EncodeList(std::string* out, const List& l, const JsonOptions& o, int depth) {
  if (l.empty()) {
    out->append("[]");
    return platform::Status::OK();
  }
  out->push_back('[');
  bool first = true;
  for (const Value& v : l) {
    if (!first) out->push_back(',');
    first = false;
    Newline(out, o, depth + 1);
    SKARVEL_RETURN_IF_ERROR(Encode(out, v, o, depth + 1));
  }
  Newline(out, o, depth);
  out->push_back(']');
  return platform::Status::OK();
}

// Writes a raw map from its text, as its map would be written: members in key order, the last of
// equal keys counting, numbers as the decoder reads them and floats and nulls as its form says.
class RawWriter {
 public:
  RawWriter(std::string* out, const RawJson& raw, bool escape_html)
      : out_(out),
        escape_html_(escape_html),
        text_(raw.text()),
        int64_or_float_(raw.int64_or_float()),
        generic_(raw.form() != RawJson::Form::kDecoded),
        drop_null_(raw.form() == RawJson::Form::kGeneric) {}

  // False when the text does not parse (the maker vouched that it does); nothing is written then.
  bool Write() {
    // One parser per thread, sized by the largest raw text it has written. Raw texts keep the
    // parser's padding after them (RawJson::kPadding) and are read where they lie.
    thread_local simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(text_.data(), text_.size(), /*realloc_if_needed=*/false).get(root) ||
        !root.is_object()) {
      return false;
    }
    thread_local std::vector<json_fields::Field> stack;
    stack_ = &stack;
    stack_->clear();
    WriteValue(root);
    return true;
  }

 private:
  void WriteValue(simdjson::dom::element el) {
    using simdjson::dom::element_type;
    switch (el.type()) {
      case element_type::OBJECT:
        WriteObject(el.get_object().value_unsafe());
        return;
      case element_type::ARRAY: {
        simdjson::dom::array arr = el.get_array().value_unsafe();
        char sep = '[';
        for (auto item : arr) {
          out_->push_back(sep);
          sep = ',';
          WriteValue(item);
        }
        if (sep == '[') out_->push_back('[');
        out_->push_back(']');
        return;
      }
      case element_type::STRING:
        AppendJsonString(out_, el.get_string().value_unsafe(), escape_html_);
        return;
      case element_type::INT64:
        AppendInteger(out_, el.get_int64().value_unsafe());
        return;
      case element_type::UINT64:
        // The parser gives this form only to integers beyond int64.
        if (int64_or_float_) {
          WriteDouble(static_cast<double>(el.get_uint64().value_unsafe()));
        } else {
          AppendInteger(out_, el.get_uint64().value_unsafe());
        }
        return;
      case element_type::DOUBLE:
        WriteDouble(el.get_double().value_unsafe());
        return;
      case element_type::BOOL:
        out_->append(el.get_bool().value_unsafe() ? "true" : "false");
        return;
      case element_type::NULL_VALUE:
        out_->append("null");
        return;
    }
  }

  void WriteObject(simdjson::dom::object obj) {
    const size_t start = json_fields::PushSorted(obj, stack_);
    const size_t end = stack_->size();
    char sep = '{';
    for (size_t i = start; i < end; ++i) {
      // Index, not reference: nested objects grow the shared stack.
      const json_fields::Field f = (*stack_)[i];
      if (i + 1 < end && (*stack_)[i + 1].first == f.first) continue;  // a later one counts
      if (drop_null_ && f.second.is_null()) continue;
      AppendMemberName(out_, sep, f.first, escape_html_);
      sep = ',';
      WriteValue(f.second);
    }
    if (sep == '{') out_->push_back('{');
    out_->push_back('}');
    stack_->resize(start);
  }

  // JSON numbers are finite, so neither form can fail here.
  void WriteDouble(double d) {
    if (generic_) {
      (void)AppendFloat(out_, d);
    } else {
      (void)AppendDouble(out_, d);
    }
  }

  std::string* out_;
  const bool escape_html_;
  const std::string& text_;
  std::vector<json_fields::Field>* stack_ = nullptr;
  const bool int64_or_float_;
  const bool generic_;
  const bool drop_null_;
};

platform::Status Encode(std::string* out, const Value& v, const JsonOptions& o, int depth) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      out->append("null");
      return platform::Status::OK();
    case Value::Kind::kBool:
      out->append(*v.AsBool() ? "true" : "false");
      return platform::Status::OK();
    case Value::Kind::kInt:
      AppendInteger(out, *v.AsInt());
      return platform::Status::OK();
    case Value::Kind::kUint:
      AppendInteger(out, *v.AsUint());
      return platform::Status::OK();
    case Value::Kind::kDouble:
      return AppendDouble(out, *v.AsDouble());
    case Value::Kind::kFloat:
      return AppendFloat(out, v.AsFloat()->value);
    case Value::Kind::kString:
      AppendJsonString(out, *v.AsString(), o.escape_html);
      return platform::Status::OK();
    case Value::Kind::kTime:
      v.AsTime()->UTC().AppendJSON(out);
      return platform::Status::OK();
    case Value::Kind::kList:
      return EncodeList(out, *v.AsList(), o, depth);
    case Value::Kind::kMap:
      // A raw map not yet built is written from its text, without building it.
      if (const RawJson* raw = v.AsRaw(); raw != nullptr && !raw->built() && !o.indent) {
        if (RawWriter(out, *raw, o.escape_html).Write()) return platform::Status::OK();
      }
      return EncodeMap(out, *v.AsMap(), o, depth);
  }
  return platform::Status::OK();
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) { AppendJsonString(out, s, true); }

void AppendJsonString(std::string* out, std::string_view s, bool escape_html) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = SkipPlain(p, 0, n);
  if (i == n) {
    // Nothing to escape, as in most texts: the quoted bytes in one append.
    const size_t at = out->size();
    out->append(n + 2, '"');
    if (n != 0) std::memcpy(out->data() + at + 1, p, n);
    return;
  }
  out->reserve(out->size() + n + 2);
  out->push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  do {
    if (kClass[p[i]] == 1) {
      if (!escape_html && (p[i] == '<' || p[i] == '>' || p[i] == '&')) {
        ++i;  // stays in the run copied as it is
        continue;
      }
      out->append(s.data() + run, i - run);
      AppendEscape(out, p[i]);
      run = ++i;
      continue;
    }
    size_t len = Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      out->append(s.data() + run, i - run);
      out->append("\\ufffd");
      run = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in some JavaScript readers.
    if (len == 3 && p[i] == 0xE2 && p[i + 1] == 0x80 && (p[i + 2] == 0xA8 || p[i + 2] == 0xA9)) {
      out->append(s.data() + run, i - run);
      out->append(p[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      run = i;
      continue;
    }
    i += len;
  } while ((i = SkipPlain(p, i, n)) < n);
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

platform::Status AppendJson(std::string* out, const Value& value, JsonOptions options) {
  return Encode(out, value, options, 0);
}

platform::Status AppendJson(std::string* out, const MapStr& map, JsonOptions options) {
  return EncodeMap(out, map, options, 0);
}

void JsonObjectWriter::Key(std::string_view key) {
  const char sep = empty_ ? '{' : ',';
  empty_ = false;
  if (options_.indent) {
    out_->push_back(sep);
    Newline(out_, options_, depth_ + 1);
    AppendJsonString(out_, key, options_.escape_html);
    out_->append(": ");
  } else {
    AppendMemberName(out_, sep, key, options_.escape_html);
  }
}

platform::Status JsonObjectWriter::Value(const common::Value& value) {
  return Encode(out_, value, options_, depth_ + 1);
}

platform::Status JsonObjectWriter::Members(const MapStr& map) {
  for (const auto& [k, v] : map) {
    Key(k);
    SKARVEL_RETURN_IF_ERROR(Encode(out_, v, options_, depth_ + 1));
  }
  return platform::Status::OK();
}

void JsonObjectWriter::Close() {
  if (empty_) {
    out_->append("{}");
    return;
  }
  Newline(out_, options_, depth_);
  out_->push_back('}');
}

}  // namespace torva::common
