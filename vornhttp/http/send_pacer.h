// SendPacer: paces the sends of one output's clients after failures, when the output has no pause
// of its own (retry_interval 0).
//
// While sends succeed it stays out of the way. After a failure one client at a time sends (a
// probe) and the others wait for its outcome: the first probe goes at once, each further one after
// an equal-jitter backoff wait that doubles up to a maximum. A success ends the pacing and wakes
// every waiting client. So a collector that is down sees one request per wait, not one per client
// in a tight loop, and is used by all clients again as soon as one probe finds it back.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "libtorva/outputs/backoff.h"

namespace vornhttp::http {

class SendPacer {
 public:
  using Clock = std::chrono::steady_clock;

  SendPacer(std::chrono::nanoseconds init, std::chrono::nanoseconds max);

  // Whether the caller may send now, waiting for its turn first: true at once while the last
  // outcome was a success; after failures, true when the caller takes the probe (*probe set).
  // False as soon as `closed` holds, checked at the start and whenever the waiter is woken. A
  // caller that got true reports the outcome with Succeeded or Failed, passing *probe.
  bool AwaitTurn(const std::function<bool()>& closed, bool* probe);
  void Succeeded(bool probe);
  void Failed(bool probe);
  // The caller that got its turn sent nothing after all (its batch could not be encoded).
  void Skipped(bool probe);
  // Wakes every waiter to look at its `closed` again.
  void Wake();

  // Failed sends since the last success.
  int failures() const { return failures_.load(std::memory_order_relaxed); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::atomic<int> failures_{0};
  bool probing_ = false;      // a probe is out; guarded by mu_
  Clock::time_point next_{};  // when the next probe may go; guarded by mu_
  torva::outputs::EqualJitterBackoff backoff_;
};

}  // namespace vornhttp::http
