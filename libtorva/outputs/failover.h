// FailoverClient: several network clients of which one is active at a time; every Connect moves to
// another one.
#pragma once

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/testable.h"

namespace torva::outputs {

class FailoverClient final : public NetworkClient, public Testable {
 public:
  explicit FailoverClient(std::vector<std::shared_ptr<NetworkClient>> clients);

  // Switches to another client and connects it: with two clients they alternate, with more a random
  // one other than the active one is picked. "No connection configured" without clients.
  platform::Status Connect() override;
  // "No active connection" before the first Connect.
  platform::Status Close() override;
  // Without an active client the batch is handed back for retry with "No active connection".
  platform::Status Publish(Batch* batch) override;
  // "failover(a,b,...)".
  std::string String() const override;
  // Each client's test as the step "Client <index>"; a client without a test reports "client
  // doesn't support testing" for "output" within its step.
  void Test(TestDriver& driver) override;

  int active() const { return active_; }

 private:
  std::vector<std::shared_ptr<NetworkClient>> clients_;
  int active_ = -1;
  std::mt19937 rng_{std::random_device{}()};
};

}  // namespace torva::outputs
