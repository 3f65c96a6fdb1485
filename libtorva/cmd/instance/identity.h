// The agent's identity: host name, version and the random identifiers.
#pragma once

#include <string>

#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::cmd::instance {

// A version-4 UUID drawn from the cryptographic random source.
platform::Result<UUID> NewUUIDv4();

// Parses the canonical 36-character text form (either case).
platform::Result<UUID> ParseUUID(std::string_view text);

bool IsZeroUUID(const UUID& id);

// The machine's host name.
platform::Result<std::string> Hostname();

// The identifier drawn once per process, on first use.
const UUID& EphemeralID();

// Info for a new instance: Torva = name, IndexPrefix = prefix or the name, Version = version or
// the framework version, Name and Hostname = the host name, ID = a fresh UUID. Fails when the host
// name cannot be read.
platform::Result<Info> NewInfo(std::string_view name, std::string_view index_prefix,
                               std::string_view version);

}  // namespace torva::cmd::instance
