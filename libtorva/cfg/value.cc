/*
 * Turns a Value into text in two ways: ToText gives the bare scalar form and hands lists and maps
 * to ToJSON, while ToJSON copies the tree into an nlohmann document and dumps that. The code
 * branches on type() before it calls an accessor, since an accessor for another type throws.
 */
#include "libtorva/cfg/value.h"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

namespace torva::cfg {
namespace {

nlohmann::ordered_json ToJson(const Value& v) {
  switch (v.type()) {
    case Value::Type::kNull:
      return nullptr;
    case Value::Type::kBool:
      return v.as_bool();
    case Value::Type::kInt:
      return v.as_int();
    case Value::Type::kUint:
      return v.as_uint();
    case Value::Type::kFloat:
      // JSON has no spelling for NaN or infinity, so they become null here, while ToText spells
      // them out.
      if (!std::isfinite(v.as_float())) return nullptr;
      return v.as_float();
    case Value::Type::kString:
      return v.as_string();
    case Value::Type::kList: {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const Value& e : v.as_list()) arr.push_back(ToJson(e));
      return arr;
    }
    case Value::Type::kMap: {
      nlohmann::ordered_json obj = nlohmann::ordered_json::object();
      // The map iterates in sorted key order and ordered_json keeps insertion order, so the output
      // stays sorted.
      for (const auto& [k, e] : v.as_map()) obj[k] = ToJson(e);
      return obj;
    }
  }
  return nullptr;
}

}  // namespace

const char* Value::TypeName() const {
  switch (type()) {
    case Type::kNull:
      return "null";
    case Type::kBool:
      return "bool";
    case Type::kInt:
      return "int";
    case Type::kUint:
      return "uint";
    case Type::kFloat:
      return "float";
    case Type::kString:
      return "string";
    case Type::kList:
      return "array";
    case Type::kMap:
      return "object";
  }
  return "null";
}

std::string Value::ToText() const {
  switch (type()) {
    case Type::kNull:
      return "";
    case Type::kBool:
      return as_bool() ? "true" : "false";
    case Type::kInt:
      return std::to_string(as_int());
    case Type::kUint:
      return std::to_string(as_uint());
    case Type::kFloat: {
      double d = as_float();
      if (std::isnan(d)) return "NaN";
      if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
      char buf[64];
      // Without a precision, to_chars writes the fewest digits that read back to the same double,
      // so 0.1 gives "0.1". It adds no terminator, hence the end pointer.
      auto res = std::to_chars(buf, buf + sizeof(buf), d);
      return std::string(buf, res.ptr);
    }
    case Type::kString:
      return as_string();
    case Type::kList:
    case Type::kMap:
      return ToJSON();
  }
  return "";
}

std::string Value::ToJSON(int indent) const { return ToJson(*this).dump(indent); }

}  // namespace torva::cfg
