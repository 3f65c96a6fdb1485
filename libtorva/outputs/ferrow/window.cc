#include "libtorva/outputs/ferrow/window.h"

#include <algorithm>

namespace torva::outputs::ferrow {

namespace {
int64_t Grown(int64_t w) { return (3 * w + 1) / 2; }  // ceil(1.5 * w)
}  // namespace

void Window::TryGrow(int64_t waiting) {
  const int32_t w = window_size_.load(std::memory_order_relaxed);
  if (waiting < w) return;
  const int32_t ok = max_ok_window_size_.load(std::memory_order_relaxed);
  int64_t next;
  if (w >= ok) {
    // A window at the best size that worked so far also counts as a new best: otherwise a failure
    // early in the slow start would pin the window there for good.
    max_ok_window_size_.store(w, std::memory_order_relaxed);
    next = std::min({int64_t{max_window_size_}, waiting, Grown(w)});
  } else {
    next = std::min(int64_t{ok}, Grown(w));
  }
  window_size_.store(static_cast<int32_t>(std::max<int64_t>(next, 1)), std::memory_order_relaxed);
}

void Window::Shrink() {
  const int32_t w = window_size_.load(std::memory_order_relaxed);
  window_size_.store(std::max(w / 2, 1), std::memory_order_relaxed);
}

}  // namespace torva::outputs::ferrow
