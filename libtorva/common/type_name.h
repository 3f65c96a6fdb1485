// The type names that messages about unexpected settings and field values show ("<nil>", "string",
// "int64", "float64", "[]interface {}", "map[string]interface {}", ...), the same in every package
// that writes such messages. Value::TypeName is another, shorter vocabulary ("null", "list").
#pragma once

#include <string_view>

#include "libtorva/common/mapstr.h"

namespace torva::common {

std::string_view SettingTypeName(const Value& v);

}  // namespace torva::common
