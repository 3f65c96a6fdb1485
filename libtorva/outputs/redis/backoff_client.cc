/*
 * Wraps each connect and publish of the client with a wait on failure, and remembers in reason_
 * whether a successful connect may reset the waits.
 */
#include "libtorva/outputs/redis/backoff_client.h"

namespace torva::outputs::redis {

using platform::Status;

BackoffClient::BackoffClient(std::shared_ptr<redis::Client> client, std::chrono::nanoseconds init,
                             std::chrono::nanoseconds max)
    : client_(std::move(client)), backoff_(init, max) {}

// An error reply is kept until a publish succeeds; a later dial failure cannot replace it and so
// let Connect reset the waits.
void BackoffClient::Note(Failure failure) {
  if (reason_ != Failure::kErrorReply) reason_ = failure;
}

Status BackoffClient::Connect() {
  Status st = client_->Connect();
  if (!st.ok()) {
    Note(client_->last_failure());
    backoff_.Wait();
  } else if (reason_ != Failure::kErrorReply) {
    backoff_.Reset();
  }
  return st;
}

Status BackoffClient::Publish(Batch* batch) {
  Status st = client_->Publish(batch);
  if (!st.ok()) {
    (void)client_->Close();
    Note(client_->last_failure());
    backoff_.Wait();
  } else {
    reason_ = Failure::kNone;
    backoff_.Reset();
  }
  return st;
}

Status BackoffClient::Close() {
  Status st = client_->Close();
  backoff_.Close();
  return st;
}

}  // namespace torva::outputs::redis
