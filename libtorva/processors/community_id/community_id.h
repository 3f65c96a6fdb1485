// community_id: puts the Community ID (flow.h) of the flow an event describes at `target`. The
// addresses, protocol, ports and ICMP type and code are read from configurable fields; an event
// that does not describe a complete flow, or that holds the target already, passes unchanged.
#pragma once

#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors::community_id {

// Registers `community_id`.
platform::Status Register(Registry& registry);

}  // namespace torva::processors::community_id
