#include "libtorva/processors/builtin.h"

#include "libtorva/processors/actions/actions.h"

namespace torva::processors {

platform::Status RegisterBuiltinProcessors(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(actions::Register(registry));
  return platform::Status::OK();
}

}  // namespace torva::processors
