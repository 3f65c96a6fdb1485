// The one place where every built-in processor is registered at start-up.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors {

// Registers every built-in processor family in `registry`. Call once, before any configuration is
// read; a second call fails because the names exist already.
platform::Status RegisterBuiltinProcessors(Registry& registry = GlobalRegistry());

}  // namespace torva::processors
