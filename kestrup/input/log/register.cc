#include "kestrup/input/log/register.h"

#include "kestrup/input/file/ack_progress.h"
#include "kestrup/input/log/input.h"

namespace kestrup::input::log {

platform::Status Register(input::TypeRegistry& types) {
  // The lag totals are shown from the start, before any file is read.
  (void)input::file::AckProgressTable::Shared();
  return types.Register("log", NewInput);
}

}  // namespace kestrup::input::log
