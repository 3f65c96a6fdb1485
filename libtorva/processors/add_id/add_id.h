// add_id: puts a unique, time-ordered identifier (generator.h) at `target_field`, by default the
// event's document id "@metadata._id". A failed put drops the event.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_id {

// Registers `add_id`.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::add_id
