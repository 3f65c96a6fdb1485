// The system information records logged when the collector is created.
#pragma once

#include "libtorva/paths/paths.h"
#include "libtorva/torva/info.h"

namespace torva::cmd::instance {

// Five info records of the logger "torva", each with one field under "system_info": "Torva info",
// "Build info", "Runtime info", "Host info", "Process info". A failure while collecting is logged
// as "An unexpected error occurred while collecting information about the system." and the rest
// is skipped.
void LogSystemInfo(const Info& info, const paths::Path& paths);

}  // namespace torva::cmd::instance
