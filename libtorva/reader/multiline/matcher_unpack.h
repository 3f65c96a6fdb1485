// Reading a pattern matcher from the configuration tree, so settings records can hold one.
#pragma once

#include "libtorva/cfg/config.h"
#include "libtorva/common/match/matcher.h"

namespace torva::common::match {

// Unpack hook found by argument-dependent lookup: the value must be a text, compiled as a pattern;
// a compile failure is reported at the value's path.
platform::Status TorvaUnpack(const cfg::RawValue& raw, Matcher* out);

}  // namespace torva::common::match
