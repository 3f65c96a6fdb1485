/*
 * Makes and recognises the end-of-stream error; a cancelled status with any other message does not
 * count as one.
 */
#include "libtorva/publisher/queue/queue.h"

namespace torva::publisher::queue {

namespace {
constexpr const char* kEndOfStream = "EOF";
}  // namespace

platform::Status EndOfStream() { return platform::Status::Cancelled(kEndOfStream); }

bool IsEndOfStream(const platform::Status& status) {
  return status.code() == platform::Code::kCancelled && status.message() == kEndOfStream;
}

}  // namespace torva::publisher::queue
