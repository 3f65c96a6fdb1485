// Value: a small generic value (null, bool, int, uint, double, string, list, map) used to build
// configuration trees in code, to export a tree (YAML, JSON) and to hand raw values to unpack
// hooks.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace torva::cfg {

class Value {
 public:
  using List = std::vector<Value>;
  using Map = std::map<std::string, Value>;  // keys sorted, so exports are stable
  enum class Type { kNull, kBool, kInt, kUint, kFloat, kString, kList, kMap };

  Value() = default;        // null
  Value(std::nullptr_t) {}  // NOLINT: implicit by design
  Value(bool b) : v_(b) {}  // NOLINT
  template <std::signed_integral I>
  requires(!std::same_as<I, bool> && !std::same_as<I, char>) Value(I i)
      : v_(static_cast<int64_t>(i)) {}  // NOLINT
  template <std::unsigned_integral U>
  requires(!std::same_as<U, bool> && !std::same_as<U, char>) Value(U u)
      : v_(static_cast<uint64_t>(u)) {}         // NOLINT
  Value(double d) : v_(d) {}                    // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT
  Value(List l) : v_(std::move(l)) {}           // NOLINT
  Value(Map m) : v_(std::move(m)) {}            // NOLINT

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_int() const { return type() == Type::kInt; }
  bool is_uint() const { return type() == Type::kUint; }
  bool is_float() const { return type() == Type::kFloat; }
  bool is_number() const { return is_int() || is_uint() || is_float(); }
  bool is_string() const { return type() == Type::kString; }
  bool is_list() const { return type() == Type::kList; }
  bool is_map() const { return type() == Type::kMap; }

  // Accessors: calling one for another type is a programming error (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const List& as_list() const { return std::get<List>(v_); }
  List& as_list() { return std::get<List>(v_); }
  const Map& as_map() const { return std::get<Map>(v_); }
  Map& as_map() { return std::get<Map>(v_); }

  // The kind name used in messages: "null", "bool", "int", "uint", "float", "string", "array",
  // "object".
  const char* TypeName() const;

  // Scalar text form: "true"/"false", decimal integers, shortest round-trip floats, the string
  // itself, "" for null. Lists and maps give their JSON text.
  std::string ToText() const;

  // Compact JSON text (maps in key order); non-finite floats are written as null.
  std::string ToJSON(int indent = -1) const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, List, Map> v_;
};

}  // namespace torva::cfg
