#include "libtorva/common/json_encoder.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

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

platform::Status AppendFloat(std::string* out, double d) {
  if (!std::isfinite(d)) return Unsupported(d);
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

platform::Status EncodeMap(std::string* out, const MapStr& m, const JsonOptions& o, int depth) {
  if (m.empty()) {
    out->append("{}");
    return platform::Status::OK();
  }
  out->push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out->push_back(',');
    first = false;
    Newline(out, o, depth + 1);
    AppendJsonString(out, k);
    out->push_back(':');
    if (o.indent) out->push_back(' ');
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
      AppendJsonString(out, *v.AsString());
      return platform::Status::OK();
    case Value::Kind::kTime:
      v.AsTime()->UTC().AppendJSON(out);
      return platform::Status::OK();
    case Value::Kind::kList:
      return EncodeList(out, *v.AsList(), o, depth);
    case Value::Kind::kMap:
      return EncodeMap(out, *v.AsMap(), o, depth);
  }
  return platform::Status::OK();
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  out->reserve(out->size() + n + 2);
  out->push_back('"');
  size_t run = 0;  // start of the pending run of bytes copied as they are
  size_t i = 0;
  while (i < n) {
    uint8_t cls = kClass[p[i]];
    if (cls == 0) {
      ++i;
      continue;
    }
    if (cls == 1) {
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
  }
  out->append(s.data() + run, n - run);
  out->push_back('"');
}

platform::Status AppendJson(std::string* out, const Value& value, JsonOptions options) {
  return Encode(out, value, options, 0);
}

platform::Status AppendJson(std::string* out, const MapStr& map, JsonOptions options) {
  return EncodeMap(out, map, options, 0);
}

}  // namespace torva::common
