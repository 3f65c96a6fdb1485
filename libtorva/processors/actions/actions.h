// The field actions: general-purpose processors that add, copy, move, drop, decode and shorten
// event fields. Register adds all of them, each guarded by its configuration checks.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::actions {

// Registers add_fields, add_labels, add_tags, copy_fields, decode_base64_field,
// decode_json_fields, decompress_gzip_field, drop_event, drop_fields, include_fields, rename,
// replace and truncate_fields.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::actions
