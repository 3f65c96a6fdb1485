// The content hash that identifies a configuration subtree among running components.
#pragma once

#include <cstdint>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/value.h"
#include "platform/status.h"

namespace torva::cfgfile {

// A deterministic 64-bit structural hash: independent of the order in which map entries were
// written, sensitive to list order and to every value and its kind. A non-negative integer hashes
// the same whether it was read as signed or unsigned.
uint64_t HashValue(const cfg::Value& value);

// HashValue of the whole tree with its references resolved. Fails when the tree cannot be read
// (for example a reference to a missing setting): a subtree that cannot be read whole has no
// identity.
platform::Result<uint64_t> HashConfig(const cfg::Config& config);

}  // namespace torva::cfgfile
