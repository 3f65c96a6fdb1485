// add_kubernetes_metadata: adds the metadata of the container-orchestrator pod an event comes
// from. This build has no client of the orchestrator, so the processor reads and checks its
// settings and then behaves as it does outside a cluster: it passes every event unchanged.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::add_kubernetes_metadata {

// Registers `add_kubernetes_metadata`.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::add_kubernetes_metadata
