// YAML 1.1 scalar rules and YAML text for generic values (internal to this package).
#pragma once

#include <string_view>

#include "libtorva/cfg/value.h"
#include "platform/status.h"

namespace torva::cfg::detail {

// The value of an unquoted YAML 1.1 scalar: null (~, null, empty), booleans (y/n, yes/no, on/off,
// true/false in their three spellings), integers (decimal, 0x, 0b, leading-0 octal, "_"
// separators), floats (including .inf and .nan), else the text.
Value ResolvePlainScalar(std::string_view text);

// Parses the first YAML document into a generic value (null for an empty document). Mapping keys
// must be texts ("string key required when merging into '<path>'"); "<<" merge keys are applied.
platform::Result<Value> ParseYAML(std::string_view text);

}  // namespace torva::cfg::detail
