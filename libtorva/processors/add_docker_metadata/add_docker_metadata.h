// add_docker_metadata: adds the metadata of the container an event comes from. This build has no
// container watcher yet, so the processor reads and checks its settings and then behaves as it
// does where no container engine is found: it passes every event unchanged.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_docker_metadata {

// Registers `add_docker_metadata`.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::add_docker_metadata
