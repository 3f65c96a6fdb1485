// Where the JSON reader's log messages go when its owner names no other place.
#pragma once

#include <string>

#include "libtorva/reader/reader.h"

namespace torva::readjson {

// A LogFunc that writes to the named logger of the process-wide logger.
reader::LogFunc NamedLogger(std::string name);

}  // namespace torva::readjson
