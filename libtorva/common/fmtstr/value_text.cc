/*
 * Turns a field value into the text a format string prints, appending it to the caller's buffer.
 * AppendValueText switches on the value's kind and hands doubles to AppendFloatText; kinds without
 * a text break out of the switch to the shared error before anything is written.
 */
#include "libtorva/common/fmtstr/value_text.h"

#include <charconv>
#include <cmath>

#include "libtorva/common/json_encoder.h"

namespace torva::common::fmtstr {
namespace {

template <typename I>
void AppendInteger(I v, std::string* out) {
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room and its error code goes unread.
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof(buf), v);
  out->append(buf, res.ptr);
}

}  // namespace

platform::Status ErrNoText() { return platform::Status::Invalid("can not convert to string"); }

void AppendFloatText(double d, std::string* out) {
  if (std::isnan(d)) {
    out->append("NaN");
    return;
  }
  if (std::isinf(d)) {
    out->append(d > 0 ? "+Inf" : "-Inf");
    return;
  }
  char buf[64];
  // The shortest digits in exponent form tell the decimal exponent.
  auto sci = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  const std::string_view s(buf, static_cast<size_t>(sci.ptr - buf));
  const size_t e = s.find('e');
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a plus is stepped over: 1.5e+06 gives 6, 1e-05
  // gives -5.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exponent);
  if (d != 0 && (exponent < -4 || exponent >= 6)) {
    // Mantissa as it is, exponent with a sign and at least two digits: 1.5e+06, 1e-07.
    out->append(s.substr(0, e));
    out->push_back('e');
    out->push_back(exponent < 0 ? '-' : '+');
    const int a = exponent < 0 ? -exponent : exponent;
    if (a < 10) out->push_back('0');
    AppendInteger(a, out);
    return;
  }
  // Only exponents from -4 to 5 get here, so the plain form stays short: 123456.0 prints as
  // 123456, 0.0001 as 0.0001.
  auto fixed = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  out->append(buf, fixed.ptr);
}

platform::Status AppendValueText(const Value& v, std::string* out) {
  switch (v.kind()) {
    case Value::Kind::kString:
      out->append(*v.AsString());
      return platform::Status::OK();
    case Value::Kind::kTime:
      out->append(v.AsTime()->String());
      return platform::Status::OK();
    case Value::Kind::kMap: {
      // Remembers where the map's text starts, so that a failed AppendJson can be cut back to it
      // without touching earlier output.
      const size_t at = out->size();
      if (platform::Status st = AppendJson(out, v); !st.ok()) {
        // A map's text form names the failure rather than failing.
        out->resize(at);
        out->append("Not valid json: ");
        out->append(st.message());
      }
      return platform::Status::OK();
    }
    case Value::Kind::kInt:
      AppendInteger(*v.AsInt(), out);
      return platform::Status::OK();
    case Value::Kind::kUint:
      AppendInteger(*v.AsUint(), out);
      return platform::Status::OK();
    case Value::Kind::kDouble:
      AppendFloatText(*v.AsDouble(), out);
      return platform::Status::OK();
    case Value::Kind::kBool:
      out->append(*v.AsBool() ? "true" : "false");
      return platform::Status::OK();
    case Value::Kind::kNull:
    case Value::Kind::kFloat:
    case Value::Kind::kList:
      break;
  }
  return ErrNoText();
}

}  // namespace torva::common::fmtstr
