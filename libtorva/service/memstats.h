// Heap figures of the process as the C allocator reports them.
#pragma once

#include <cstdint>

namespace torva::service {

struct MemStats {
  uint64_t in_use = 0;  // bytes now allocated
  // Bytes allocated since start, freed or not. The C allocator keeps no such total; this is the
  // high-water mark of in_use observed by ReadMemStats calls, never less than in_use.
  uint64_t total = 0;
  uint64_t sys = 0;  // bytes obtained from the system for the heap
};

// Thread-safe.
MemStats ReadMemStats();

}  // namespace torva::service
