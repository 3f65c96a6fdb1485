// meta.json in the data directory: the instance's persistent identifier.
#pragma once

#include <string>

#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::cmd::instance {

// Reads `path` and, when it holds a non-zero "uuid", stores it in *id. Otherwise (missing, empty,
// or zero UUID) writes *id to it: first to "<path>.new" (0600, flushed to disk), then replaces
// `path` with it. Errors: "<path> is a directory", "<path> is not a regular file",
// "Torva meta file failed to open: <err>", "Torva meta file reading error: <err>",
// "Failed to create Torva meta file: <err>", "Torva meta file failed to write: <err>".
platform::Status LoadMeta(const std::string& path, UUID* id);

}  // namespace torva::cmd::instance
