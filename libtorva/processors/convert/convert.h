// The convert processor: converts event fields to a named type and optionally copies or moves
// them to another field, as one all-or-nothing step over its list of fields.
//
// All values are converted before the first is written; with `fail_on_error` (the default) the
// first failure returns the event unchanged with the error, and a failed write puts the event back
// as it was before the writes. Without it, failing fields are skipped. The event is never dropped.
#pragma once

#include <memory>

#include "libtorva/cfg/config.h"
#include "libtorva/common/mapstr.h"
#include "libtorva/processors/convert/config.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::convert {

// Converts one value. Errors: "invalid conversion of [<type>] to <target>", the number and boolean
// parsers' `parsing "<text>": invalid syntax` and `parsing "<text>": value out of range`, and
// "value is not a valid IP address".
platform::Result<common::Value> ConvertValue(const common::Value& value, DataType type);

// Builds the processor; errors read "fail to unpack the convert processor configuration: <cause>".
platform::Result<std::shared_ptr<Processor>> New(const cfg::Config& settings);

// Registers `convert`, guarded by its key checks.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::convert
