/*
 * Checks the multiline settings that parsing alone cannot rule out, stopping at the first failure:
 * match is compared exactly, and a timeout of zero passes.
 */
#include "libtorva/reader/multiline/config.h"

namespace torva::reader::multiline {

platform::Status Config::Validate() const {
  if (match != "after" && match != "before") {
    return platform::Status::Invalid("unknown matcher type: " + match);
  }
  if (timeout < std::chrono::nanoseconds::zero()) {
    return platform::Status::Invalid("timeout " + cfg::FormatDuration(timeout) +
                                     " must not be negative");
  }
  return platform::Status::OK();
}

}  // namespace torva::reader::multiline
