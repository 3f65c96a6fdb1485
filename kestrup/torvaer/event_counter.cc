/*
 * Tracks how many events are still unfinished, lets shutdown block until none are left, and
 * mirrors the figures in metrics. Add and Done change the count under the mutex that Wait sleeps
 * on, so a wake-up cannot be missed.
 */
#include "kestrup/torvaer/event_counter.h"

#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"

namespace kestrup::torvaer {
namespace {

struct Metrics {
  std::shared_ptr<torva::monitoring::Uint> added, done;
  std::shared_ptr<torva::monitoring::Int> active;
};

// Registers the metrics once, on first use; all counters in the process share them, while pending_
// belongs to one counter.
Metrics& M() {
  static Metrics m = [] {
    auto* reg = torva::monitoring::Default();
    return Metrics{torva::monitoring::NewUint(reg, "kestrup.events.added"),
                   torva::monitoring::NewUint(reg, "kestrup.events.done"),
                   torva::monitoring::NewInt(reg, "kestrup.events.active")};
  }();
  return m;
}

}  // namespace

void EventCounter::Add(int delta) {
  M().added->Add(static_cast<uint64_t>(delta));
  M().active->Add(delta);
  std::lock_guard lock(mu_);
  pending_ += delta;
}

void EventCounter::Done() {
  M().done->Inc();
  M().active->Dec();
  std::lock_guard lock(mu_);
  if (--pending_ <= 0) cv_.notify_all();
}

bool EventCounter::Published(int count) {
  for (int i = 0; i < count; ++i) Done();
  return true;
}

bool EventCounter::Wait(std::stop_token cancel) {
  std::unique_lock lock(mu_);
  return cv_.wait(lock, cancel, [this] { return pending_ <= 0; });
}

int64_t EventCounter::Active() const {
  std::lock_guard lock(mu_);
  return pending_;
}

}  // namespace kestrup::torvaer
