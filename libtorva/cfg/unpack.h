// Unpacking configuration trees into settings records. Included by config.h.
//
// A settings record describes its fields once, in a static Describe function:
//
//   struct QueueSettings {
//     int64_t events = 4096;
//     std::chrono::nanoseconds flush_timeout = std::chrono::seconds(1);
//     std::vector<std::string> paths;
//     torva::cfg::Config extra;    // raw sub-tree, references unresolved until read
//     NestedSettings nested;       // a record with its own Describe
//     static void Describe(torva::cfg::Record<QueueSettings>& r) {
//       r.Field("events", &QueueSettings::events, "min=32");
//       r.Field("flush.timeout", &QueueSettings::flush_timeout, "positive");  // nested path
//       r.Field("paths", &QueueSettings::paths, "required");
//       r.Field("extra", &QueueSettings::extra);
//       r.Field("nested", &QueueSettings::nested);
//       r.Inline(&QueueSettings::other);  // read from the same dictionary
//     }
//     platform::Status Validate() const;  // optional: called after the record is filled
//     void InitDefaults();                // optional: called on fresh list elements, optionals
//   };                                    // and map entries before they are filled
//
//   platform::Status st = config.Unpack(&settings);  // overlays configured values on defaults
//
// Fields the tree does not hold keep their values. Field types: bool, every integer width
// ("integer overflow", "negative value"), float/double, std::string, std::chrono durations (an
// integer counts seconds, a float fractional seconds, a text is read by ParseDuration), Regexp,
// ByteSize, FileMode, Config (raw sub-tree), Value (resolved generic value), ConfigNamespace,
// nested records, std::vector<T> (a single value is a one-element list), std::map<std::string, T>,
// std::optional<T>, and any type with an unpack hook: either a static member
//   static platform::Status Unpack(const torva::cfg::RawValue& raw, T* out);
// or a function found by argument-dependent lookup
//   platform::Status TorvaUnpack(const torva::cfg::RawValue& raw, T* out);
// The raw value has its references resolved and knows its path and source (RawValue::Error).
//
// Validators (third argument of Field; comma-separated `name` or `name=param`): required, nonzero,
// positive, min=N, max=N. A name that is not a validator fails with "unknown validator '<name>'".
// A failed unpack leaves already converted fields in the record; callers discard it on error.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "libtorva/cfg/types.h"
#include "platform/status.h"

namespace torva::cfg {

struct Validator {
  std::string name;
  std::string param;
};
std::vector<Validator> ParseValidators(std::string_view spec);

namespace detail {

template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename E, typename A>
struct IsVector<std::vector<E, A>> : std::true_type {};
template <typename T>
struct IsStringMap : std::false_type {};
template <typename E, typename C, typename A>
struct IsStringMap<std::map<std::string, E, C, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename E>
struct IsOptional<std::optional<E>> : std::true_type {};

template <typename T>
concept HasDescribe = requires(Record<T>& r) {
  T::Describe(r);
};
template <typename T>
concept HasInitDefaults = requires(T& t) {
  t.InitDefaults();
};
template <typename T>
concept HasValidate = requires(const T& t) {
  { t.Validate() } -> std::convertible_to<platform::Status>;
};
template <typename T>
concept HasStaticUnpack = requires(const RawValue& raw, T* out) {
  { T::Unpack(raw, out) } -> std::convertible_to<platform::Status>;
};
template <typename T>
concept HasAdlUnpack = requires(const RawValue& raw, T* out) {
  { TorvaUnpack(raw, out) } -> std::convertible_to<platform::Status>;
};

// Where a field lives, for messages about a field that may be absent.
struct Site {
  std::string path;
  std::string source;
  platform::Status Error(std::string_view reason) const;
};

// Scalar conversions with the error texts of the configuration tree.
platform::Status ConvertError(const RawValue& v, std::string_view target);
platform::Result<bool> ToBool(const RawValue& v);
platform::Result<int64_t> ToSigned(const RawValue& v, int64_t min, int64_t max,
                                   std::string_view target);
platform::Result<uint64_t> ToUnsigned(const RawValue& v, uint64_t max, std::string_view target);
platform::Result<double> ToDouble(const RawValue& v);
platform::Result<std::string> ToText(const RawValue& v);
platform::Result<std::chrono::nanoseconds> ToDuration(const RawValue& v);
platform::Status ExpectObject(const RawValue& v);
platform::Result<Value> ToGeneric(const RawValue& v, const std::vector<Option>& opts);
platform::Status ToConfig(const RawValue& v, Config* out);
bool IsEmptyTree(const Config& c);  // nil, or a dictionary or array without elements

template <typename I>
std::string IntTypeName() {
  return std::string(std::is_signed_v<I> ? "int" : "uint") + std::to_string(sizeof(I) * 8);
}

template <typename T>
void InitDefaults(T& t) {
  if constexpr (HasInitDefaults<T>) t.InitDefaults();
}

template <typename T>
platform::Status RunValidateHook(const T& value, const Site& site) {
  if constexpr (HasValidate<T>) {
    platform::Status st = value.Validate();
    if (!st.ok()) return site.Error(st.message());
  }
  return platform::Status::OK();
}

template <typename T>
platform::Status UnpackRecord(const Config& dict, T* out, const std::vector<Option>& opts);

template <typename M>
platform::Status UnpackValue(const RawValue& v, M* out, const std::vector<Option>& opts);

// Converts one element of a list, map or optional: a fresh value with its defaults, filled and
// validated by its type's own hook.
template <typename E>
platform::Status UnpackElement(const RawValue& v, E* out, const std::vector<Option>& opts) {
  SKARVEL_RETURN_IF_ERROR(UnpackValue(v, out, opts));
  return RunValidateHook(*out, Site{v.Path(), v.Source()});
}

template <typename M>
platform::Status UnpackValue(const RawValue& v, M* out, const std::vector<Option>& opts) {
  if constexpr (HasStaticUnpack<M>) {
    return M::Unpack(v, out);
  } else if constexpr (HasAdlUnpack<M>) {
    return TorvaUnpack(v, out);
  } else if constexpr (std::is_same_v<M, bool>) {
    SKARVEL_ASSIGN_OR_RETURN(*out, ToBool(v));
    return platform::Status::OK();
  } else if constexpr (std::is_integral_v<M> && std::is_signed_v<M>) {
    SKARVEL_ASSIGN_OR_RETURN(int64_t i, ToSigned(v, std::numeric_limits<M>::min(),
                                                 std::numeric_limits<M>::max(), IntTypeName<M>()));
    *out = static_cast<M>(i);
    return platform::Status::OK();
  } else if constexpr (std::is_integral_v<M>) {
    SKARVEL_ASSIGN_OR_RETURN(uint64_t u,
                             ToUnsigned(v, std::numeric_limits<M>::max(), IntTypeName<M>()));
    *out = static_cast<M>(u);
    return platform::Status::OK();
  } else if constexpr (std::is_floating_point_v<M>) {
    SKARVEL_ASSIGN_OR_RETURN(double d, ToDouble(v));
    *out = static_cast<M>(d);
    return platform::Status::OK();
  } else if constexpr (std::is_same_v<M, std::string>) {
    SKARVEL_ASSIGN_OR_RETURN(*out, ToText(v));
    return platform::Status::OK();
  } else if constexpr (IsDuration<M>::value) {
    SKARVEL_ASSIGN_OR_RETURN(std::chrono::nanoseconds d, ToDuration(v));
    *out = std::chrono::duration_cast<M>(d);
    return platform::Status::OK();
  } else if constexpr (std::is_same_v<M, Config>) {
    return ToConfig(v, out);
  } else if constexpr (std::is_same_v<M, Value>) {
    SKARVEL_ASSIGN_OR_RETURN(*out, ToGeneric(v, opts));
    return platform::Status::OK();
  } else if constexpr (HasDescribe<M>) {
    SKARVEL_RETURN_IF_ERROR(ExpectObject(v));
    return UnpackRecord(v.Config(), out, opts);
  } else if constexpr (IsVector<M>::value) {
    using E = typename M::value_type;
    SKARVEL_ASSIGN_OR_RETURN(std::vector<RawValue> elems, v.Elements(opts));
    M result;
    result.reserve(elems.size());
    for (const RawValue& e : elems) {
      E item{};
      InitDefaults(item);
      SKARVEL_RETURN_IF_ERROR(UnpackElement(e, &item, opts));
      result.push_back(std::move(item));
    }
    *out = std::move(result);
    return platform::Status::OK();
  } else if constexpr (IsStringMap<M>::value) {
    using E = typename M::mapped_type;
    if (!v.IsDict()) return ConvertError(v, "object");
    SKARVEL_ASSIGN_OR_RETURN(auto fields, v.Fields(opts));
    for (const auto& [key, raw] : fields) {
      auto it = out->find(key);
      if (it == out->end()) {
        E item{};
        InitDefaults(item);
        it = out->emplace(key, std::move(item)).first;
      }
      SKARVEL_RETURN_IF_ERROR(UnpackElement(raw, &it->second, opts));
    }
    return platform::Status::OK();
  } else if constexpr (IsOptional<M>::value) {
    using E = typename M::value_type;
    E item{};
    InitDefaults(item);
    SKARVEL_RETURN_IF_ERROR(UnpackElement(v, &item, opts));
    *out = std::move(item);
    return platform::Status::OK();
  } else {
    static_assert(sizeof(M) == 0, "type cannot be unpacked from a configuration tree");
  }
}

// Validators that read a numeric form of a value.
struct Bound {
  enum class Kind { kNone, kSigned, kUnsigned, kFloat, kDuration } kind = Kind::kNone;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  std::chrono::nanoseconds d{0};
};

template <typename M>
Bound NumericOf(const M& value) {
  Bound b;
  if constexpr (std::is_integral_v<M> && !std::is_same_v<M, bool>) {
    if constexpr (std::is_signed_v<M>) {
      b.kind = Bound::Kind::kSigned;
      b.i = value;
    } else {
      b.kind = Bound::Kind::kUnsigned;
      b.u = value;
    }
  } else if constexpr (std::is_floating_point_v<M>) {
    b.kind = Bound::Kind::kFloat;
    b.f = value;
  } else if constexpr (IsDuration<M>::value) {
    b.kind = Bound::Kind::kDuration;
    b.d = std::chrono::duration_cast<std::chrono::nanoseconds>(value);
  } else if constexpr (std::is_same_v<M, ByteSize>) {
    b.kind = Bound::Kind::kUnsigned;
    b.u = value.bytes;
  } else if constexpr (std::is_same_v<M, FileMode>) {
    b.kind = Bound::Kind::kUnsigned;
    b.u = value.mode;
  }
  return b;
}

// The emptiness error of `required` and `nonzero`, or "" when the value is not empty.
template <typename M>
std::string EmptyError(const M& value) {
  if constexpr (std::is_same_v<M, std::string>) {
    return value.empty() ? "string value is not set" : "";
  } else if constexpr (IsVector<M>::value) {
    return value.empty() ? "empty array" : "";
  } else if constexpr (IsStringMap<M>::value) {
    return value.empty() ? "empty field" : "";
  } else if constexpr (std::is_same_v<M, Regexp>) {
    return value.IsSet() ? "" : "regex value is not set";
  } else if constexpr (std::is_same_v<M, Config>) {
    return IsEmptyTree(value) ? "empty field" : "";
  } else if constexpr (IsOptional<M>::value) {
    return value.has_value() ? EmptyError(*value) : "";
  } else {
    Bound b = NumericOf(value);
    bool zero = (b.kind == Bound::Kind::kSigned && b.i == 0) ||
                (b.kind == Bound::Kind::kUnsigned && b.u == 0) ||
                (b.kind == Bound::Kind::kFloat && b.f == 0) ||
                (b.kind == Bound::Kind::kDuration && b.d.count() == 0);
    return zero ? "zero value" : "";
  }
}

// Checks positive/min/max on a numeric form; "" when it holds. Errors in `param` parsing are
// reported as such.
std::string CheckBound(const Validator& v, const Bound& value);

template <typename M>
std::string CheckNumeric(const Validator& v, const M& value) {
  if constexpr (IsVector<M>::value) {
    for (const auto& e : value) {
      std::string err = CheckNumeric(v, e);
      if (!err.empty()) return err;
    }
    return "";
  } else if constexpr (IsOptional<M>::value) {
    return value.has_value() ? CheckNumeric(v, *value) : "";
  } else {
    return CheckBound(v, NumericOf(value));
  }
}

bool IsKnownValidator(std::string_view name);

template <typename M>
platform::Status RunValidators(const std::vector<Validator>& validators, const M& value,
                               bool present, const Site& site) {
  for (const Validator& v : validators) {
    if (!IsKnownValidator(v.name)) return site.Error("unknown validator '" + v.name + "'");
    std::string err;
    if (v.name == "required") {
      if (!present) {
        err = "missing required field";
      } else {
        err = EmptyError(value);
      }
    } else if (!present) {
      continue;
    } else if (v.name == "nonzero") {
      err = EmptyError(value);
    } else {
      err = CheckNumeric(v, value);
    }
    if (!err.empty()) return site.Error(err);
  }
  return platform::Status::OK();
}

template <typename M>
platform::Status UnpackField(const Config& dict, const std::string& key,
                             const std::vector<Validator>& validators, M* out,
                             const std::vector<Option>& opts) {
  SKARVEL_ASSIGN_OR_RETURN(std::optional<RawValue> raw, dict.Lookup(key, opts));
  bool present = raw.has_value() && !raw->IsNull();
  Site site = present ? Site{raw->Path(), raw->Source()} : Site{dict.PathOf(key), ""};
  if (present) SKARVEL_RETURN_IF_ERROR(UnpackValue(*raw, out, opts));
  SKARVEL_RETURN_IF_ERROR(RunValidators(validators, *out, present, site));
  return RunValidateHook(*out, site);
}

platform::Status RequireDict(const Config& config);

}  // namespace detail

// The field list of a settings record type T, built once from T::Describe.
template <typename T>
class Record {
 public:
  // A field read from `key` (a dotted path below the record's dictionary), with validators.
  template <typename M>
  Record& Field(std::string_view key, M T::*member, std::string_view validate = {}) {
    fields_.push_back(FieldDesc{
        std::string(key), ParseValidators(validate),
        [member](const FieldDesc& d, const Config& dict, T* obj, const std::vector<Option>& opts) {
          return detail::UnpackField(dict, d.key, d.validators, &(obj->*member), opts);
        }});
    return *this;
  }

  // A record member read from the same dictionary as T itself (`inline`/`squash`).
  template <typename M>
  Record& Inline(M T::*member) {
    static_assert(detail::HasDescribe<M>, "only records can be inlined");
    fields_.push_back(FieldDesc{
        "",
        {},
        [member](const FieldDesc&, const Config& dict, T* obj, const std::vector<Option>& opts) {
          M& inner = obj->*member;
          SKARVEL_RETURN_IF_ERROR(detail::UnpackRecord(dict, &inner, opts));
          return detail::RunValidateHook(inner, detail::Site{dict.Path(), dict.Source()});
        }});
    return *this;
  }

  // Fills `obj` from the dictionary `dict` (no record-level validate hook).
  platform::Status UnpackInto(const Config& dict, T* obj, const std::vector<Option>& opts) const {
    for (const FieldDesc& f : fields_) SKARVEL_RETURN_IF_ERROR(f.unpack(f, dict, obj, opts));
    return platform::Status::OK();
  }

  static const Record& Get() {
    static const Record record = [] {
      Record r;
      T::Describe(r);
      return r;
    }();
    return record;
  }

 private:
  struct FieldDesc {
    std::string key;
    std::vector<Validator> validators;
    std::function<platform::Status(const FieldDesc&, const Config&, T*, const std::vector<Option>&)>
        unpack;
  };
  std::vector<FieldDesc> fields_;
};

namespace detail {

template <typename T>
platform::Status UnpackRecord(const Config& dict, T* out, const std::vector<Option>& opts) {
  SKARVEL_RETURN_IF_ERROR(RequireDict(dict));
  InitDefaults(*out);
  return Record<T>::Get().UnpackInto(dict, out, opts);
}

}  // namespace detail

template <typename T>
platform::Status Config::Unpack(T* out, const std::vector<Option>& extra) const {
  if constexpr (detail::HasDescribe<T>) {
    SKARVEL_RETURN_IF_ERROR(detail::UnpackRecord(*this, out, extra));
    return detail::RunValidateHook(*out, detail::Site{Path(), Source()});
  } else {
    if (IsNil()) return detail::RequireDict(*this);
    return detail::UnpackElement(AsRaw(), out, extra);
  }
}

}  // namespace torva::cfg
