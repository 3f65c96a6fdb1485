// Test helper: GoogleTest prints Values as JSON in failure messages.
#pragma once

#include <ostream>

#include "libtorva/cfg/value.h"

namespace torva::cfg {

inline void PrintTo(const Value& v, std::ostream* os) { *os << v.ToJSON(); }

}  // namespace torva::cfg
