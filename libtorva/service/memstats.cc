/*
 * Fills MemStats from mallinfo2, adding the separately mapped blocks (hblkhd) to both sums because
 * uordblks and arena leave them out.
 */
#include "libtorva/service/memstats.h"

#include <malloc.h>

#include <atomic>

namespace torva::service {

MemStats ReadMemStats() {
  static std::atomic<uint64_t> high_water{0};
  struct mallinfo2 mi = mallinfo2();
  MemStats s;
  s.in_use = mi.uordblks + mi.hblkhd;
  s.sys = mi.arena + mi.hblkhd;
  uint64_t prev = high_water.load(std::memory_order_relaxed);
  // A failed exchange reloads prev, so the loop ends once this value is stored or another thread's
  // is at least as high.
  while (prev < s.in_use &&
         !high_water.compare_exchange_weak(prev, s.in_use, std::memory_order_relaxed)) {
  }
  s.total = std::max(prev, s.in_use);
  return s;
}

}  // namespace torva::service
