/*
 * Converts a configuration value into the framework's Value, descending recursively into lists and
 * maps.
 */
#include "libtorva/common/config_value.h"

#include <utility>

namespace torva::common {

Value FromConfigValue(const cfg::Value& v) {
  switch (v.type()) {
    case cfg::Value::Type::kNull:
      return Value();
    case cfg::Value::Type::kBool:
      return Value(v.as_bool());
    case cfg::Value::Type::kInt:
      return Value(v.as_int());
    case cfg::Value::Type::kUint:
      return Value(v.as_uint());
    case cfg::Value::Type::kFloat:
      return Value(v.as_float());
    case cfg::Value::Type::kString:
      return Value(v.as_string());
    case cfg::Value::Type::kList: {
      List list;
      list.reserve(v.as_list().size());
      for (const cfg::Value& e : v.as_list()) list.push_back(FromConfigValue(e));
      return Value(std::move(list));
    }
    case cfg::Value::Type::kMap: {
      MapStr m;
      m.reserve(v.as_map().size());
      // Keys are appended in the order the source map yields them; nothing is sorted here.
      for (const auto& [k, e] : v.as_map()) m.AppendOrdered(k) = FromConfigValue(e);
      return Value(std::move(m));
    }
  }
  // Reached only if type() is none of the cases above; the result is then the same as for null.
  return Value();
}

}  // namespace torva::common
