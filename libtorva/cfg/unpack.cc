/*
 * Converts raw configuration values into C++ scalars, parses validator specs and applies numeric
 * limits, as the non-template half of the templates in unpack.h. A field's value goes through one
 * of the conversions first, and the typed result is then checked against the parsed validators.
 * Conversions report through RawValue::Error, which attaches path and source, while CheckBound
 * returns bare text, empty on success, that its caller wraps with a Site. Nothing here keeps state
 * between calls.
 */
#include <cmath>
#include <limits>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/node.h"

namespace torva::cfg {

// Splits on commas, then on the first '=' of each item, trimming both halves: "min=32, max=65536"
// gives {min, 32} and {max, 65536}. Names are not checked here; RunValidators rejects unknown ones
// when the field is unpacked.
std::vector<Validator> ParseValidators(std::string_view spec) {
  // The casts to unsigned char matter because std::isspace is undefined for a negative char.
  auto trim = [](std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
  };
  std::vector<Validator> out;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = trim(spec.substr(0, comma));
    // npos + 1 wraps to 0, so without the explicit empty view the last item would be parsed again
    // forever.
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    Validator v;
    v.name = std::string(trim(item.substr(0, eq)));
    // Without '=' the name is the whole item and param stays empty.
    if (eq != std::string_view::npos) v.param = std::string(trim(item.substr(eq + 1)));
    out.push_back(std::move(v));
  }
  return out;
}

namespace detail {

platform::Status Site::Error(std::string_view reason) const {
  return ErrorAt(reason, path, source);
}

platform::Status ConvertError(const RawValue& v, std::string_view target) {
  return v.Error(std::string("can not convert '") + v.TypeName() + "' into '" +
                 std::string(target) + "'");
}

// Text must match one of the listed spellings exactly, so "yes" is refused. The number 1 is
// refused too, although the text "1" is true.
platform::Result<bool> ToBool(const RawValue& v) {
  Value s = v.Scalar();
  if (s.is_bool()) return s.as_bool();
  if (s.is_string()) {
    const std::string& t = s.as_string();
    if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
    if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
      return false;
    }
  }
  return ConvertError(v, "bool");
}

// Brings each source form into int64_t first and compares with the target's own limits last. For
// an int32_t field, 2147483648 fits the first step and fails the final check.
platform::Result<int64_t> ToSigned(const RawValue& v, int64_t min, int64_t max,
                                   std::string_view target) {
  Value s = v.Scalar();
  int64_t i = 0;
  if (s.is_int()) {
    i = s.as_int();
  } else if (s.is_uint()) {
    if (s.as_uint() > static_cast<uint64_t>(max)) return v.Error("integer overflow");
    i = static_cast<int64_t>(s.as_uint());
  } else if (s.is_float()) {
    // Truncation is toward zero, so 7.9 becomes 7 and -7.9 becomes -7. The range test has to
    // precede the cast, since converting an out-of-range double to int64_t is undefined.
    double d = std::trunc(s.as_float());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) {
      return v.Error("integer overflow");
    }
    i = static_cast<int64_t>(d);
  } else if (s.is_string()) {
    uint64_t u = 0;
    if (ParseIntText(s.as_string(), &i)) {
    } else if (ParseUintText(s.as_string(), &u)) {
      // Text that only the unsigned parser accepts is a number too large for int64_t, so it is
      // reported as overflow and not as a failed conversion.
      return v.Error("integer overflow");
    } else {
      return ConvertError(v, target);
    }
  } else {
    return ConvertError(v, target);
  }
  if (i < min || i > max) return v.Error("integer overflow");
  return i;
}

platform::Result<uint64_t> ToUnsigned(const RawValue& v, uint64_t max, std::string_view target) {
  Value s = v.Scalar();
  uint64_t u = 0;
  if (s.is_int()) {
    if (s.as_int() < 0) return v.Error("negative value");
    u = static_cast<uint64_t>(s.as_int());
  } else if (s.is_uint()) {
    u = s.as_uint();
  } else if (s.is_float()) {
    // Truncating before the sign test lets -0.5 through as 0, while -1.5 becomes -1 and is refused
    // as negative.
    double d = std::trunc(s.as_float());
    if (std::isfinite(d) && d < 0) return v.Error("negative value");
    if (!std::isfinite(d) || d >= 18446744073709551616.0) return v.Error("integer overflow");
    u = static_cast<uint64_t>(d);
  } else if (s.is_string()) {
    int64_t i = 0;
    if (ParseUintText(s.as_string(), &u)) {
    } else if (ParseIntText(s.as_string(), &i)) {
      // Reached only when the unsigned parser refused the text, which gives '-3' the sign message
      // instead of a conversion error.
      if (i < 0) return v.Error("negative value");
      u = static_cast<uint64_t>(i);
    } else {
      return ConvertError(v, target);
    }
  } else {
    return ConvertError(v, target);
  }
  if (u > max) return v.Error("integer overflow");
  return u;
}

platform::Result<double> ToDouble(const RawValue& v) {
  Value s = v.Scalar();
  if (s.is_float()) return s.as_float();
  if (s.is_int()) return static_cast<double>(s.as_int());
  if (s.is_uint()) return static_cast<double>(s.as_uint());
  if (s.is_string()) {
    double d = 0;
    int64_t i = 0;
    uint64_t u = 0;
    if (ParseUintText(s.as_string(), &u)) return static_cast<double>(u);
    if (ParseIntText(s.as_string(), &i)) return static_cast<double>(i);
    if (ParseFloatText(s.as_string(), &d)) return d;
  }
  return ConvertError(v, "float64");
}

platform::Result<std::string> ToText(const RawValue& v) {
  if (v.IsDict() || v.IsArray()) return ConvertError(v, "string");
  return v.Scalar().ToText();
}

platform::Result<std::chrono::nanoseconds> ToDuration(const RawValue& v) {
  Value s = v.Scalar();
  constexpr double kMaxNanos = 9223372036854775807.0;
  if (s.is_int() || s.is_uint() || s.is_float()) {
    double secs = s.is_int()    ? static_cast<double>(s.as_int())
                  : s.is_uint() ? static_cast<double>(s.as_uint())
                                : s.as_float();
    double nanos = secs * 1e9;
    // As a double, kMaxNanos rounds up to 2^63, hence >= and not >. The limit is about 9223372036
    // seconds.
    if (!std::isfinite(nanos) || std::fabs(nanos) >= kMaxNanos) return v.Error("integer overflow");
    // Whole seconds are rescaled in integer arithmetic, so the rounding of doubles touches only
    // the range test above.
    if (s.is_int()) return std::chrono::nanoseconds(std::chrono::seconds(s.as_int()));
    if (s.is_uint()) return std::chrono::nanoseconds(std::chrono::seconds(s.as_uint()));
    return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(nanos)));
  }
  if (s.is_string()) {
    platform::Result<std::chrono::nanoseconds> d = ParseDuration(s.as_string());
    // Rewrapping the parser's message adds the field's path and source to it.
    if (!d.ok()) return v.Error(d.status().message());
    return *d;
  }
  return ConvertError(v, "duration");
}

platform::Status ExpectObject(const RawValue& v) {
  if (v.IsDict()) return platform::Status::OK();
  return v.Error(std::string("required 'object', but found '") + v.TypeName() + "' in field '" +
                 v.Path() + "'");
}

// Containers are converted recursively under opts; a scalar needs no options.
platform::Result<Value> ToGeneric(const RawValue& v, const std::vector<Option>& opts) {
  if (v.IsDict() || v.IsArray()) return v.Config().ToValue(opts);
  return v.Scalar();
}

platform::Status ToConfig(const RawValue& v, Config* out) {
  // Arrays pass as well as dictionaries, so only scalars are refused.
  if (!v.IsDict() && !v.IsArray()) return ConvertError(v, "object");
  *out = v.Config();
  return platform::Status::OK();
}

bool IsEmptyTree(const Config& c) {
  // Must come first, because the node is dereferenced next.
  if (c.IsNil()) return true;
  const Node& n = *c.node();
  if (n.kind == Kind::kDict) return n.fields.empty();
  if (n.kind == Kind::kArray) return n.items.empty();
  return false;
}

// Keep this list in step with RunValidators and CheckBound: a name added only here would be
// accepted and check nothing.
bool IsKnownValidator(std::string_view name) {
  return name == "required" || name == "nonzero" || name == "positive" || name == "min" ||
         name == "max";
}

namespace {

// Prints a limit of 0.5 as "0.5", where std::to_string would give "0.500000".
std::string FormatFloat(double d) { return Value(d).ToText(); }

}  // namespace

// Limits are inclusive, so 32 satisfies min=32. The operator in the message is the comparison that
// failed: 0 against min=32 gives "requires value < 32". Values without a numeric form pass.
std::string CheckBound(const Validator& v, const Bound& b) {
  using K = Bound::Kind;
  if (b.kind == K::kNone) return "";
  if (v.name == "positive") {
    // Zero passes, and unsigned values have no case because they cannot be negative.
    bool neg = (b.kind == K::kSigned && b.i < 0) || (b.kind == K::kFloat && b.f < 0) ||
               (b.kind == K::kDuration && b.d.count() < 0);
    return neg ? "negative value" : "";
  }
  bool is_min = v.name == "min";
  if (!is_min && v.name != "max") return "";
  std::string bad_param = "invalid parameter '" + v.param + "' of validator '" + v.name + "'";
  std::string prefix = is_min ? "requires value < " : "requires value > ";
  switch (b.kind) {
    case K::kSigned: {
      int64_t n = 0;
      if (!ParseIntText(v.param, &n)) return bad_param;
      bool fail = is_min ? b.i < n : b.i > n;
      return fail ? prefix + std::to_string(n) : "";
    }
    case K::kUnsigned: {
      int64_t n = 0;
      if (!ParseIntText(v.param, &n)) return bad_param;
      // A negative limit is handled before the cast, which would turn it into a huge number. Every
      // unsigned value lies above it, so min holds and max fails.
      bool fail = n < 0
                      ? !is_min
                      : (is_min ? b.u < static_cast<uint64_t>(n) : b.u > static_cast<uint64_t>(n));
      return fail ? prefix + std::to_string(n) : "";
    }
    case K::kFloat: {
      double n = 0;
      if (!ParseFloatText(v.param, &n)) {
        int64_t i = 0;
        if (!ParseIntText(v.param, &i)) return bad_param;
        n = static_cast<double>(i);
      }
      bool fail = is_min ? b.f < n : b.f > n;
      return fail ? prefix + FormatFloat(n) : "";
    }
    case K::kDuration: {
      // The limit uses the same syntax as configured durations and is printed in normalized form:
      // max=1m is reported as 1m0s.
      platform::Result<std::chrono::nanoseconds> n = ParseDuration(v.param);
      if (!n.ok()) return bad_param;
      bool fail = is_min ? b.d < *n : b.d > *n;
      return fail ? std::string(is_min ? "requires duration < " : "requires duration > ") +
                        FormatDuration(*n)
                  : "";
    }
    case K::kNone:
      break;
  }
  return "";
}

platform::Status RequireDict(const Config& config) {
  // A nil config has no node whose kind could be named, so this test precedes the others.
  if (config.IsNil()) return ErrorAt("config is nil", "", "");
  if (config.IsDict()) return platform::Status::OK();
  return ErrorAt(std::string("required 'object', but found '") + KindName(config.node()->kind) +
                     "' in field '" + config.Path() + "'",
                 config.Path(), config.Source());
}

}  // namespace detail
}  // namespace torva::cfg
