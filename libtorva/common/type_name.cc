/*
 * Maps a value's kind to its name in messages with a single switch, where both floating kinds give
 * "float64". Having no default case lets compilers warn about an unhandled kind; the final return
 * covers values outside the enumeration.
 */
#include "libtorva/common/type_name.h"

namespace torva::common {

std::string_view SettingTypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "<nil>";
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int64";
    case Value::Kind::kUint:
      return "uint64";
    case Value::Kind::kDouble:
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kTime:
      return "time.Time";
    case Value::Kind::kList:
      return "[]interface {}";
    case Value::Kind::kMap:
      return "map[string]interface {}";
  }
  return "unknown";
}

}  // namespace torva::common
