// Info: the agent's identity, created once at start-up and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace torva {

using UUID = std::array<uint8_t, 16>;

// The canonical lower-case "8-4-4-4-12" text of a UUID.
std::string UUIDString(const UUID& id);
// A random (version 4) UUID.
UUID NewRandomUUID();

struct Info {
  std::string torva;         // agent type name, e.g. "kestrup"; becomes agent.type
  std::string index_prefix;  // prefix of index names for the search-server outputs
  std::string version;       // becomes agent.version
  std::string name;          // configured name; becomes host.name, and agent.name when set
  std::string hostname;      // machine's host name; agent.hostname, agent.name when Name is empty
  UUID id{};                 // persistent agent identifier
  UUID ephemeral_id{};       // generated for this run
  struct {
    std::string default_username;
  } monitoring;
};

}  // namespace torva
