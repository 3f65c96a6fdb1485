// The "harvester" logger that every piece of a log harvester writes to.
#pragma once

#include "libtorva/logp/logger.h"

namespace kestrup::harvester::log {

const torva::logp::Logger& Logger();

}  // namespace kestrup::harvester::log
