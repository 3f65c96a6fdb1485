// The `logging` section read into the logger's settings.
#pragma once

#include "libtorva/cfg/config.h"
#include "libtorva/logp/config.h"

namespace torva::cmd::instance {

// Overlays the `logging` section (nil or empty: nothing) on *config. Validation: level is one of
// the level words, files.rotateeverybytes at least 1, files.keepfiles at most 1024.
platform::Status UnpackLogging(const cfg::Config& section, logp::Config* config);

}  // namespace torva::cmd::instance
