// Values from the configuration tree as event field values.
#pragma once

#include "libtorva/cfg/value.h"
#include "libtorva/common/mapstr.h"

namespace torva::common {

// Converts recursively, keeping the configuration's key order; a null becomes a null value.
Value FromConfigValue(const cfg::Value& v);

}  // namespace torva::common
