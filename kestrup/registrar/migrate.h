// Preparing the registry directory: creating it, reading its format marker and moving an old
// single-file registry into it.
#pragma once

#include <cstdint>
#include <string>

#include "platform/status.h"

namespace kestrup::registrar {

// The exact content of meta.json (16 bytes, no line end).
inline constexpr std::string_view kMetaContent = R"({"version": "0"})";
inline constexpr std::string_view kLegacyVersion = "<legacy>";

// Makes `home`/kestrup a current registry directory. `migrate_file` (may be empty) names an old
// single-file registry to move into it; an old registry file sitting at `home` itself is migrated
// too, through `home`.bak, and so is a `home`.bak left by an interrupted migration.
platform::Status EnsureCurrent(const std::string& home, const std::string& migrate_file,
                               uint32_t perm);

// Creates the registry directory (0750, with parents) and its meta.json marker when missing.
platform::Status InitRegistry(const std::string& registry_dir, uint32_t perm);

// Stat-based tests that never fail: a stat error answers false.
bool IsDir(const std::string& path);
bool IsFile(const std::string& path);

}  // namespace kestrup::registrar
