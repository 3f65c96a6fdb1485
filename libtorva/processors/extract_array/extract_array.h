// extract_array: copies elements of a list field into named fields (`mappings`: target field to
// list index). With `fail_on_error` (the default) a failing mapping gives back the event as it was
// before the processor, with the mapping's error.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::extract_array {

// Registers `extract_array` with its configuration checks.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::extract_array
