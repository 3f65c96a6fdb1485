/*
 * Keeps one process-wide limit in an atomic where 0 means unset: SetMaxProcs(-3) stores 0, and
 * MaxProcs then answers with the hardware thread count, or 1 if that is unknown.
 */
#include "libtorva/common/procs.h"

#include <algorithm>
#include <atomic>
#include <thread>

namespace torva::common {
namespace {

std::atomic<int> g_max_procs{0};  // 0: not set

}  // namespace

void SetMaxProcs(int n) { g_max_procs.store(std::max(n, 0), std::memory_order_relaxed); }

int MaxProcs() {
  const int n = g_max_procs.load(std::memory_order_relaxed);
  if (n > 0) return n;
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

bool MaxProcsSet() { return g_max_procs.load(std::memory_order_relaxed) > 0; }

}  // namespace torva::common
