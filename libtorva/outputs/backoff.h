// Reconnect backoff: EqualJitterBackoff and BackoffClient, a network client that pauses after every
// failed connect or publish.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "libtorva/outputs/batch.h"
#include "libtorva/outputs/testable.h"

namespace torva::outputs {

// Waits that double after every failure: the n-th wait in a row lies in [d/2, d) with d = 2*init,
// 4*init, ... capped at `max`. Thread-safe; Close ends a running wait at once and every later one.
class EqualJitterBackoff {
 public:
  using Duration = std::chrono::nanoseconds;
  EqualJitterBackoff(Duration init, Duration max);

  // Back to the initial range.
  void Reset();
  // Picks the next wait and advances the range, without waiting.
  Duration Next();
  // Waits Next(); true when the wait completed, false when Close ended it.
  bool Wait();
  void Close();

 private:
  const Duration init_, max_;
  std::mutex mu_;
  std::condition_variable cv_;
  Duration duration_;
  bool closed_ = false;
  std::chrono::steady_clock::time_point last_{};
  std::mt19937_64 rng_{std::random_device{}()};
};

class BackoffClient final : public NetworkClient, public Testable {
 public:
  BackoffClient(std::shared_ptr<NetworkClient> client, std::chrono::nanoseconds init,
                std::chrono::nanoseconds max);

  // Connects the inner client; a failure waits before it is returned, a success resets the wait.
  platform::Status Connect() override;
  // Publishes through the inner client; a failure closes it and waits before it is returned.
  platform::Status Publish(Batch* batch) override;
  // Closes the inner client and ends any wait at once.
  platform::Status Close() override;
  // "backoff(<inner>)".
  std::string String() const override;
  // The inner client's test; "client doesn't support testing" for "output" when it has none.
  void Test(TestDriver& driver) override;

  EqualJitterBackoff& backoff() { return backoff_; }

 private:
  void WaitOnError(const platform::Status& st);

  std::shared_ptr<NetworkClient> client_;
  EqualJitterBackoff backoff_;
};

}  // namespace torva::outputs
