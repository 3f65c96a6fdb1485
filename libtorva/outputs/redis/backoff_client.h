// The Redis output's reconnect back-off: waits after every failed connect or publish of its
// client, with waits that double up to `max`.
//
// After an error reply of the server (a refused password, a key of the wrong type) the waits keep
// growing across reconnects until a publish succeeds again: reconnecting cannot cure what the
// server refuses, so a fresh connection must not bring the short waits back. Any other failure
// starts again from `init` once a connect succeeds.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "libtorva/outputs/backoff.h"
#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/redis/client.h"
#include "libtorva/outputs/testable.h"

namespace torva::outputs::redis {

class BackoffClient final : public NetworkClient, public Testable {
 public:
  BackoffClient(std::shared_ptr<redis::Client> client, std::chrono::nanoseconds init,
                std::chrono::nanoseconds max);

  platform::Status Connect() override;
  // A failure closes the client's connection before the wait.
  platform::Status Publish(Batch* batch) override;
  // Closes the client's connection and ends any wait at once.
  platform::Status Close() override;
  // The client's name.
  std::string String() const override { return client_->String(); }
  void Test(TestDriver& driver) override { TestOrReport(client_.get(), driver); }

  // The reason the waits are raised for: kNone after a successful publish.
  Failure reason() const { return reason_; }
  EqualJitterBackoff& backoff() { return backoff_; }

 private:
  void Note(Failure failure);

  std::shared_ptr<redis::Client> client_;  // qualified: plain Client names the base class here
  EqualJitterBackoff backoff_;
  Failure reason_ = Failure::kNone;
};

}  // namespace torva::outputs::redis
