// Registration of the log input type.
#pragma once

#include "kestrup/input/input.h"
#include "platform/status.h"

namespace kestrup::input::log {

// Registers the factory of the log input under "log".
platform::Status Register(input::TypeRegistry& types);

}  // namespace kestrup::input::log
