// Where a reader's log messages go when its owner names no other place.
#pragma once

#include <string>

#include "libtorva/reader/reader.h"

namespace torva::reader {

// A LogFunc that writes to the named logger of the process-wide logger.
LogFunc NamedLogger(std::string name);

}  // namespace torva::reader
