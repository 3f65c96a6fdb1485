#include "libtorva/processors/convert/convert.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "libtorva/logp/logger.h"
#include "libtorva/processors/in_place.h"

namespace torva::processors::convert {
namespace {

using common::MapStr;
using common::Value;

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr DataType kTypes[] = {DataType::kInteger, DataType::kLong,   DataType::kFloat,
                               DataType::kDouble,  DataType::kString, DataType::kBoolean,
                               DataType::kIP};

platform::Status SyntaxError(std::string_view text) {
  return platform::Status::Invalid(fmt::format("parsing \"{}\": invalid syntax", text));
}
platform::Status RangeError(std::string_view text) {
  return platform::Status::Invalid(fmt::format("parsing \"{}\": value out of range", text));
}
platform::Status TypeError(const Value& v, std::string_view target) {
  return platform::Status::Invalid(
      fmt::format("invalid conversion of [{}] to {}", v.TypeName(), target));
}

// A signed decimal integer, or hexadecimal after "0x"/"0X", within [min, max].
platform::Result<int64_t> ParseInteger(std::string_view text, int64_t min, int64_t max) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (s.empty() || s[0] == '+' || s[0] == '-') return SyntaxError(text);
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude, base);
  if (ptr != s.data() + s.size()) return SyntaxError(text);
  if (ec == std::errc::result_out_of_range) return RangeError(text);
  if (ec != std::errc()) return SyntaxError(text);
  // -2^63 has a magnitude one past the largest positive value.
  const uint64_t limit =
      negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  if (magnitude > limit) return RangeError(text);
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A finite decimal or exponent float; `single` checks the range of a 32-bit float.
platform::Result<double> ParseFloat(std::string_view text, bool single) {
  std::string_view s = text;
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  // Only numbers: "inf" and "nan" would make the event's JSON invalid.
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return SyntaxError(text);
    }
  }
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d, std::chars_format::general);
  if (s.empty() || ptr != s.data() + s.size()) return SyntaxError(text);
  if (ec == std::errc::result_out_of_range) return RangeError(text);
  if (ec != std::errc()) return SyntaxError(text);
  if (single && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    return RangeError(text);
  }
  return d;
}

// The double whose shortest text is that of the 32-bit float nearest to `d`: 3.14 stays 3.14
// instead of becoming 3.140000104904175 when the float is widened again.
double AsFloat32(double d) {
  const float f = static_cast<float>(d);
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof(buf), f);
  double out = f;
  std::from_chars(buf, r.ptr, out);
  return out;
}

// The digits of a number's text from its first non-zero one, exponent aside.
size_t SignificantDigits(std::string_view text) {
  size_t n = 0;
  for (char c : text) {
    if (c == 'e' || c == 'E') break;
    if (c >= '1' && c <= '9') {
      ++n;
    } else if (c == '0' && n > 0) {
      ++n;
    }
  }
  return n;
}

// A float truncated toward zero into [min, max]; nullopt for NaN.
std::optional<int64_t> Truncate(double d, int64_t min, int64_t max) {
  if (std::isnan(d)) return std::nullopt;
  const double t = std::trunc(d);
  if (t <= static_cast<double>(min)) return min;
  if (t >= static_cast<double>(max)) return max;
  return static_cast<int64_t>(t);
}

// A value's default text: text as it is, times in their plain form, everything else as its JSON
// (numbers in their shortest form).
std::string ValueText(const Value& v) {
  if (const std::string* s = v.AsString()) return *s;
  if (const common::Time* t = v.AsTime()) return t->String();
  if (const common::Float* f = v.AsFloat()) return Value(f->value).String();
  return v.String();
}

platform::Result<Value> ToInteger(const Value& v, bool wide) {
  const int64_t min =
      wide ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int32_t>::min();
  const int64_t max =
      wide ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int32_t>::max();
  const std::string_view target = wide ? "long" : "integer";
  auto cut = [wide](int64_t x) -> int64_t {
    return wide ? x : static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(x)));
  };
  if (const std::string* s = v.AsString()) {
    SKARVEL_ASSIGN_OR_RETURN(int64_t x, ParseInteger(*s, min, max));
    return Value(x);
  }
  if (const int64_t* i = v.AsInt()) return Value(cut(*i));
  if (const uint64_t* u = v.AsUint()) return Value(cut(static_cast<int64_t>(*u)));
  std::optional<double> d;
  if (const double* x = v.AsDouble()) d = *x;
  if (const common::Float* f = v.AsFloat()) d = f->value;
  if (d) {
    if (std::optional<int64_t> x = Truncate(*d, min, max)) return Value(*x);
  }
  return TypeError(v, target);
}

platform::Result<Value> ToFloat(const Value& v, bool wide) {
  auto narrow = [wide](double d) { return wide ? d : AsFloat32(d); };
  if (const std::string* s = v.AsString()) {
    SKARVEL_ASSIGN_OR_RETURN(double d, ParseFloat(*s, !wide));
    // A text of at most six significant digits is its 32-bit float's shortest text already
    // (outside the subnormal range, where floats hold fewer digits).
    const bool exact =
        SignificantDigits(*s) <= 6 && (d == 0 || std::fabs(d) >= std::numeric_limits<float>::min());
    return Value(wide || exact ? d : AsFloat32(d));
  }
  if (const int64_t* i = v.AsInt()) return Value(narrow(static_cast<double>(*i)));
  if (const uint64_t* u = v.AsUint()) return Value(narrow(static_cast<double>(*u)));
  if (const double* d = v.AsDouble()) return Value(narrow(*d));
  if (const common::Float* f = v.AsFloat()) return Value(narrow(f->value));
  return TypeError(v, "float");
}

platform::Result<Value> ToBoolean(const Value& v) {
  if (v.AsBool() != nullptr) return v;
  const std::string* s = v.AsString();
  if (s == nullptr) return TypeError(v, "boolean");
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*s == t) return Value(true);
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*s == f) return Value(false);
  }
  return SyntaxError(*s);
}

platform::Result<Value> ToIP(const Value& v) {
  const std::string* s = v.AsString();
  if (s == nullptr) return TypeError(v, "IP");
  unsigned char buf[16];
  if (s->find('\0') == std::string::npos &&
      (inet_pton(AF_INET, s->c_str(), buf) == 1 || inet_pton(AF_INET6, s->c_str(), buf) == 1)) {
    return v;
  }
  return platform::Status::Invalid("value is not a valid IP address");
}

// Finds where fields lie in one event's map, as MapStr::GetValue does, but resolving the map of a
// parent key once for the fields below it (three fields under "http" cost one walk to "http").
// `Map` is MapStr to change what is found (shared maps on the way are copied first), or const
// MapStr to read it.
template <typename Map>
class SlotFinder {
  using V = std::conditional_t<std::is_const_v<Map>, const Value, Value>;
  using M = std::conditional_t<std::is_const_v<Map>, const MapStr, MapStr>;

 public:
  explicit SlotFinder(Map& root) : root_(root) {}

  // Where the field lies. `key` has its first dot at `dot` (npos for none); `deep` tells that it
  // has another.
  platform::Result<V*> Find(std::string_view key, size_t dot, bool deep) {
    if (dot == std::string_view::npos) {
      if (V* v = root_.Find(key)) return v;
      return common::ErrKeyNotFound();
    }
    if (deep) return root_.GetValue(key);
    const std::string_view parent = key.substr(0, dot), child = key.substr(dot + 1);
    if (!resolved_ || parent != parent_key_) Resolve(parent);
    // Anything unusual (no such map, or keys that hold dots themselves) takes the general walk,
    // which also gives its exact error.
    if (parent_ == nullptr) return root_.GetValue(key);
    if (V* v = parent_->Find(child)) return v;
    return common::ErrKeyNotFound();
  }

 private:
  void Resolve(std::string_view parent) {
    resolved_ = true;
    parent_key_ = parent;
    parent_ = nullptr;
    // A key of the root that starts with the parent and a dot would be found before the parent.
    auto it = std::lower_bound(
        root_.begin(), root_.end(), parent,
        [](const MapStr::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
    V* found = nullptr;
    for (; it != root_.end() && std::string_view(it->first).starts_with(parent); ++it) {
      std::string_view k = it->first;
      if (k.size() == parent.size()) found = &it->second;
      if (k.size() > parent.size() && k[parent.size()] == '.') return;
    }
    if (found != nullptr && found->is_map()) parent_ = found->AsMap();
  }

  Map& root_;
  std::string_view parent_key_;
  M* parent_ = nullptr;
  bool resolved_ = false;
};

// Buffers of one worker thread, reused from event to event.
struct Buffers {
  std::vector<Value> values;
  std::vector<char> converted;
  std::vector<Value*> slots;  // where each source lies, when converting in place
};

Buffers& ThreadBuffers() {
  thread_local Buffers buffers;
  return buffers;
}

class Convert final : public Processor, public InPlace {
 public:
  explicit Convert(Config c) : c_(std::move(c)), log_("processor.convert") {
    if (!c_.tag.empty()) log_ = log_.With({{"instance_id", c_.tag}});
    // Writes meet each other when one field's key lies on the path of another's target (a put
    // there, or a rename's delete, changes what that target's put finds), and the event's own
    // keys may refuse a value: then the write pass needs a copy to go back to.
    for (const Field& f : c_.fields) {
      if (f.from.starts_with('@') || f.to.starts_with('@')) writes_meet_ = true;
      for (const Field& g : c_.fields) {
        if (g.to.empty()) continue;
        for (const std::string* k : {&f.from, &f.to}) {
          if (k->empty() || &f == &g) continue;
          if (g.to.size() > k->size() && g.to.starts_with(*k) && g.to[k->size()] == '.') {
            writes_meet_ = true;
          }
        }
      }
    }
    // Converting every source where it lies: the value written is the one read, so its slot is
    // looked up once. Slots stay where they are while values are only replaced, unless a source
    // holds the map of another.
    in_place_ = true;
    for (const Field& f : c_.fields) {
      const size_t dot = f.from.find('.');
      from_dot_.push_back(dot);
      from_deep_.push_back(dot != std::string::npos &&
                           f.from.find('.', dot + 1) != std::string::npos);
      if (!f.to.empty() || f.from.starts_with('@')) in_place_ = false;
      for (const Field& g : c_.fields) {
        if (g.from.size() > f.from.size() && g.from.starts_with(f.from) &&
            g.from[f.from.size()] == '.') {
          in_place_ = false;
        }
      }
    }
  }

  RunResult Run(torva::Event event) override { return RunByInPlace(*this, std::move(event)); }
  bool RunInPlace(torva::Event& event, platform::Status* error) override {
    *error = Apply(event);
    return true;
  }

  std::string String() const override {
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    for (const Field& f : c_.fields) {
      fields.push_back(nlohmann::ordered_json{
          {"From", f.from}, {"To", f.to}, {"Type", std::string(DataTypeName(f.type))}});
    }
    nlohmann::ordered_json j{{"Fields", std::move(fields)},
                             {"Tag", c_.tag},
                             {"IgnoreMissing", c_.ignore_missing},
                             {"FailOnError", c_.fail_on_error},
                             {"Mode", std::string(ModeName(c_.mode))}};
    return "convert=" + j.dump();
  }

 private:
  // "failed in processor.convert[ with instance_id=<tag>]: conversion of field [<from>] to type
  // [<type>][ with target field [<to>]] failed: <message>: <cause>".
  platform::Status FieldError(const Field& f, std::string_view message,
                              const platform::Status& cause) const {
    std::string m = "failed in processor.convert";
    if (!c_.tag.empty()) m += " with instance_id=" + c_.tag;
    m += fmt::format(": conversion of field [{}] to type [{}]", f.from, DataTypeName(f.type));
    if (!f.to.empty()) m += fmt::format(" with target field [{}]", f.to);
    m += fmt::format(" failed: {}: {}", message, cause.message());
    return platform::Status(cause.code(), std::move(m));
  }

  // Converts field `f` into `*out`; false when it is skipped (missing with ignore_missing).
  // With a finder over the mutable map, `*slot` receives where the source lies.
  template <typename Map>
  platform::Result<bool> ConvertField(const torva::Event& event, SlotFinder<Map>* finder, size_t i,
                                      Value* out, Value** slot) const {
    const Field& f = c_.fields[i];
    Value copied;
    const Value* value = nullptr;
    platform::Status missing;
    if (!f.from.starts_with('@')) {
      auto got = finder->Find(f.from, from_dot_[i], from_deep_[i]);
      if (got.ok()) {
        if constexpr (!std::is_const_v<Map>) *slot = *got;
        value = *got;
      } else {
        missing = got.status();
      }
    } else {
      auto got = event.GetValue(f.from);
      if (got.ok()) {
        copied = std::move(got).value();
        value = &copied;
      } else {
        missing = got.status();
      }
    }
    if (!missing.ok()) {
      if (c_.ignore_missing && common::IsKeyNotFound(missing)) return false;
      return FieldError(f, fmt::format("field [{}] is missing", f.from), missing);
    }
    auto converted = ConvertValue(*value, f.type);
    if (!converted.ok()) {
      return FieldError(f, fmt::format("unable to convert value [{}]", ValueText(*value)),
                        converted.status());
    }
    *out = std::move(converted).value();
    return true;
  }

  // Whether the put at `to` would fail on the event as it stands, and why.
  static platform::Status Blocked(const torva::Event& event, const std::string& to) {
    auto has = event.fields.HasKey(to);
    if (has.ok() || common::IsKeyNotFound(has.status())) return platform::Status::OK();
    return has.status();
  }

  platform::Status Apply(torva::Event& event) const {
    Buffers& b = ThreadBuffers();
    const size_t n = c_.fields.size();
    b.values.resize(n);
    b.converted.assign(n, 0);
    if (in_place_) b.slots.assign(n, nullptr);
    SlotFinder<MapStr> changing(event.fields);
    SlotFinder<const MapStr> reading(std::as_const(event.fields));
    for (size_t i = 0; i < n; ++i) {
      auto ok = in_place_ ? ConvertField(event, &changing, i, &b.values[i], &b.slots[i])
                          : ConvertField(event, &reading, i, &b.values[i], nullptr);
      if (ok.ok()) {
        b.converted[i] = *ok ? 1 : 0;
        continue;
      }
      if (c_.fail_on_error) return ok.status();
      log_.Debugf("{}", ok.status().message());
    }

    if (in_place_) {
      for (size_t i = 0; i < n; ++i) {
        if (b.converted[i]) *b.slots[i] = std::move(b.values[i]);
      }
      return platform::Status::OK();
    }

    std::optional<common::MapStr> fields_before;
    std::optional<std::optional<common::MapStr>> meta_before;
    if (c_.fail_on_error && n > 1 && writes_meet_) {
      fields_before = event.fields;
      meta_before = event.meta;
    } else if (c_.fail_on_error) {
      // No write changes what another finds: a put that would fail fails on the event as it is,
      // before anything is written.
      for (size_t i = 0; i < n; ++i) {
        const Field& f = c_.fields[i];
        if (!b.converted[i] || f.to.empty()) continue;
        platform::Status blocked = Blocked(event, f.to);
        if (!blocked.ok()) {
          return FieldError(f, fmt::format("failed to put field [{}]", f.to), blocked);
        }
      }
    }

    for (size_t i = 0; i < n; ++i) {
      if (!b.converted[i]) continue;
      const Field& f = c_.fields[i];
      Value& value = b.values[i];
      if (f.to.empty()) {
        (void)event.PutValue(f.from, std::move(value));
        continue;
      }
      auto put = event.PutValue(f.to, std::move(value));
      if (!put.ok()) {
        platform::Status error =
            FieldError(f, fmt::format("failed to put field [{}]", f.to), put.status());
        if (!c_.fail_on_error) {
          log_.Debugf("{}", error.message());
          continue;
        }
        if (fields_before) {
          event.fields = std::move(*fields_before);
          event.meta = std::move(*meta_before);
        }
        return error;
      }
      if (c_.mode == Mode::kRename) (void)event.Delete(f.from);
    }
    return platform::Status::OK();
  }

  Config c_;
  logp::Logger log_;
  bool writes_meet_ = false;
  bool in_place_ = false;         // every field converted where it lies (no targets, no event keys)
  std::vector<size_t> from_dot_;  // per field: the first dot of `from`
  std::vector<char> from_deep_;   // per field: `from` has a second dot
};

}  // namespace

std::string_view DataTypeName(DataType t) {
  switch (t) {
    case DataType::kUnset:
      return "[unset]";
    case DataType::kInteger:
      return "integer";
    case DataType::kLong:
      return "long";
    case DataType::kFloat:
      return "float";
    case DataType::kDouble:
      return "double";
    case DataType::kString:
      return "string";
    case DataType::kBoolean:
      return "boolean";
    case DataType::kIP:
      return "ip";
  }
  return "[unset]";
}

std::string_view ModeName(Mode m) { return m == Mode::kRename ? "rename" : "copy"; }

platform::Status TorvaUnpack(const cfg::RawValue& raw, DataType* out) {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, cfg::detail::ToText(raw));
  for (DataType t : kTypes) {
    if (EqualsIgnoreCase(text, DataTypeName(t))) {
      *out = t;
      return platform::Status::OK();
    }
  }
  return raw.Error("invalid data type: " + text);
}

platform::Status TorvaUnpack(const cfg::RawValue& raw, Mode* out) {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, cfg::detail::ToText(raw));
  for (Mode m : {Mode::kCopy, Mode::kRename}) {
    if (EqualsIgnoreCase(text, ModeName(m))) {
      *out = m;
      return platform::Status::OK();
    }
  }
  return raw.Error("invalid mode: " + text);
}

platform::Result<Value> ConvertValue(const Value& v, DataType type) {
  switch (type) {
    case DataType::kUnset:
      return v;
    case DataType::kInteger:
      return ToInteger(v, false);
    case DataType::kLong:
      return ToInteger(v, true);
    case DataType::kFloat:
      return ToFloat(v, false);
    case DataType::kDouble:
      return ToFloat(v, true);
    case DataType::kString:
      if (v.is_null()) return platform::Status::Invalid("invalid conversion of [null] to string");
      if (v.is_string()) return v;
      return Value(ValueText(v));
    case DataType::kBoolean:
      return ToBoolean(v);
    case DataType::kIP:
      return ToIP(v);
  }
  return v;
}

platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings) {
  Config c;
  platform::Status st = settings.Unpack(&c);
  if (!st.ok()) return st.Wrap("fail to unpack the convert processor configuration");
  return std::shared_ptr<Processor>(std::make_shared<Convert>(std::move(c)));
}

platform::Status Register(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(registry.Register("convert", New));
  return registry.RegisterForScripts("Convert", New);
}

}  // namespace torva::processors::convert
