/*
 * Rejects publish mode numbers above the highest declared one.
 */
#include "libtorva/publisher/client.h"

#include <string>

namespace torva::publisher {

platform::Status ValidatePublishMode(PublishMode mode) {
  // A mode declared after DropIfFull is rejected until this bound moves.
  if (static_cast<uint8_t>(mode) > static_cast<uint8_t>(PublishMode::DropIfFull)) {
    return platform::Status::Invalid("unknown publish mode " +
                                     std::to_string(static_cast<unsigned>(mode)));
  }
  return platform::Status::OK();
}

}  // namespace torva::publisher
