// decode_csv_fields: reads the first CSV record of text fields into lists of strings. `fields` maps
// each source field to its target; with `fail_on_error` (the default) a failing entry gives back
// the event as it was before the processor, with the entry's error.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::decode_csv_fields {

// Registers `decode_csv_fields` with its configuration checks.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::decode_csv_fields
