#include "libtorva/processors/builtin.h"

#include "libtorva/processors/actions/actions.h"
#include "libtorva/processors/convert/convert.h"
#include "libtorva/processors/dissect/dissect.h"
#include "libtorva/processors/timestamp/timestamp.h"

namespace torva::processors {

platform::Status RegisterBuiltinProcessors(Registry& registry) {
  SKARVEL_RETURN_IF_ERROR(actions::Register(registry));
  SKARVEL_RETURN_IF_ERROR(dissect::Register(registry));
  SKARVEL_RETURN_IF_ERROR(timestamp::Register(registry));
  SKARVEL_RETURN_IF_ERROR(convert::Register(registry));
  return platform::Status::OK();
}

}  // namespace torva::processors
