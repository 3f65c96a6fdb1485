// Slow start: the number of events a pipeline-server client sends at once. A connection starts
// with 10, grows by half after every full window the server took, and halves after every failure.
#pragma once

#include <atomic>
#include <cstdint>

namespace torva::outputs::ferrow {

class Window {
 public:
  static constexpr int32_t kInitial = 10;

  explicit Window(int32_t max_window_size) : max_window_size_(max_window_size) {}

  int32_t size() const { return window_size_.load(std::memory_order_relaxed); }
  int32_t max_ok() const { return max_ok_window_size_.load(std::memory_order_relaxed); }
  // Back to the initial size (a new connection); the best window seen is kept.
  void Reset() { window_size_.store(kInitial, std::memory_order_relaxed); }

  // After a successful send, given how many events were waiting to be sent: a window that was
  // full grows by half, up to the best window that worked so far, and beyond it towards the
  // largest window (never past the events waiting).
  void TryGrow(int64_t waiting);
  // After a failed send: half the size, at least 1.
  void Shrink();

 private:
  const int32_t max_window_size_;
  std::atomic<int32_t> window_size_{kInitial};
  std::atomic<int32_t> max_ok_window_size_{0};
};

}  // namespace torva::outputs::ferrow
