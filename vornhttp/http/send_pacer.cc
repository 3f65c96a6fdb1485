/*
 * Gates sends on a failure count: at zero callers pass without the lock, otherwise they wait on
 * one condition variable until the probe is free and due, and its taker must give it back through
 * Succeeded, Failed or Skipped.
 */
#include "vornhttp/http/send_pacer.h"

namespace vornhttp::http {

SendPacer::SendPacer(std::chrono::nanoseconds init, std::chrono::nanoseconds max)
    : backoff_(init, max) {}

bool SendPacer::AwaitTurn(const std::function<bool()>& closed, bool* probe) {
  *probe = false;
  if (closed()) return false;
  if (failures_.load(std::memory_order_acquire) == 0) return true;
  std::unique_lock lock(mu_);
  while (true) {
    if (closed()) return false;
    if (failures_.load(std::memory_order_relaxed) == 0) return true;
    if (probing_) {
      cv_.wait(lock);
      continue;
    }
    if (Clock::now() >= next_) {
      probing_ = true;
      *probe = true;
      return true;
    }
    cv_.wait_until(lock, next_);
  }
}

void SendPacer::Succeeded(bool probe) {
  if (!probe && failures_.load(std::memory_order_acquire) == 0) return;
  {
    std::lock_guard lock(mu_);
    failures_.store(0, std::memory_order_release);
    probing_ = false;
    backoff_.Reset();
  }
  cv_.notify_all();
}

void SendPacer::Failed(bool probe) {
  {
    std::lock_guard lock(mu_);
    if (probe) probing_ = false;
    // A single failure is tried again at once; from the second on the waits grow.
    const int n = failures_.fetch_add(1, std::memory_order_acq_rel) + 1;
    const Clock::time_point now = Clock::now();
    // With n = 1 next_ is now, so the next probe need not wait; n = 2 draws the first backoff
    // wait.
    next_ = n == 1 ? now : now + backoff_.Next();
  }
  cv_.notify_all();
}

void SendPacer::Skipped(bool probe) {
  if (!probe) return;
  {
    std::lock_guard lock(mu_);
    probing_ = false;
  }
  cv_.notify_all();
}

// The empty locked block keeps the notify from falling between a waiter's look at closed and its
// wait, where it would be lost.
void SendPacer::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

}  // namespace vornhttp::http
