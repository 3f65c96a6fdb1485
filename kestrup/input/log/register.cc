#include "kestrup/input/log/register.h"

#include "kestrup/input/log/input.h"

namespace kestrup::input::log {

platform::Status Register(input::TypeRegistry& types) { return types.Register("log", NewInput); }

}  // namespace kestrup::input::log
