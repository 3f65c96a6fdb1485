/*
 * Keeps several clients by index and sends everything through the one Connect chose, so Connect
 * has to run before Close or Publish; `active_` is -1 until then. The choice is stored before the
 * client is connected, so a failed Connect also counts as a move, and the next one tries a
 * different client if there is one.
 */
#include "libtorva/outputs/failover.h"

namespace torva::outputs {

FailoverClient::FailoverClient(std::vector<std::shared_ptr<NetworkClient>> clients)
    : clients_(std::move(clients)) {}

platform::Status FailoverClient::Connect() {
  const int n = static_cast<int>(clients_.size());
  if (n == 0) return platform::Status::Error("No connection configured");
  int next = 0;
  if (n == 1) {
    next = 0;
  } else if (n == 2 && (active_ == 0 || active_ == 1)) {
    next = 1 - active_;
  } else {
    // A uniform pick among the clients other than the active one.
    int others = active_ >= 0 && active_ < n ? n - 1 : n;
    next = std::uniform_int_distribution<int>(0, others - 1)(rng_);
    // Steps over the active index: with four clients and 1 active, a draw of 0, 1 or 2 becomes 0,
    // 2 or 3. Before the first Connect all `n` are candidates and the draw stands.
    if (others == n - 1 && next >= active_) ++next;
  }
  active_ = next;
  return clients_[static_cast<size_t>(active_)]->Connect();
}

platform::Status FailoverClient::Close() {
  if (active_ < 0) return platform::Status::Error("No active connection");
  return clients_[static_cast<size_t>(active_)]->Close();
}

platform::Status FailoverClient::Publish(Batch* batch) {
  if (active_ < 0) {
    batch->Retry();
    return platform::Status::Error("No active connection");
  }
  return clients_[static_cast<size_t>(active_)]->Publish(batch);
}

std::string FailoverClient::String() const {
  std::string s = "failover(";
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (i > 0) s += ',';
    s += clients_[i]->String();
  }
  return s + ")";
}

void FailoverClient::Test(TestDriver& driver) {
  for (size_t i = 0; i < clients_.size(); ++i) {
    driver.Run("Client " + std::to_string(i),
               [&](TestDriver& d) { TestOrReport(clients_[i].get(), d); });
  }
}

}  // namespace torva::outputs
