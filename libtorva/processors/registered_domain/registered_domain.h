// registered_domain: puts the registered domain of the host name in `field` (its public suffix and
// one more label, public_suffix.h) at `target_field`. Nothing is undone on failure; the failures
// are errors unless `ignore_failure` is on (or, for a missing field, `ignore_missing`).
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::registered_domain {

// Registers `registered_domain`.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::registered_domain
