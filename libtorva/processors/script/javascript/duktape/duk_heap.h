// A Duktape heap that can be interrupted: by a deadline, or at once.
//
// Duktape asks the heap every so many bytecode instructions whether to stop (ExecTimeoutCheck);
// once the deadline has passed, or Interrupt was called, it answers yes until the heap is reset,
// so that the RangeError Duktape raises cannot be caught by the script and unwinds every call.
// Errors raised by Duktape are C++ exceptions (DUK_USE_CPP_EXCEPTIONS): native functions may hold
// objects with destructors across calls into the interpreter.
#pragma once

#include <duktape.h>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace torva::processors::script::javascript::duktape {

class Heap {
 public:
  // A fresh heap with the default allocator. An error outside any protected call (which callers
  // avoid) ends the process with a message.
  Heap();
  ~Heap();
  Heap(const Heap&) = delete;
  Heap& operator=(const Heap&) = delete;

  duk_context* ctx() const { return ctx_; }

  // Interrupts running code once `deadline` has passed.
  void SetDeadline(std::chrono::steady_clock::time_point deadline) {
    deadline_ns_.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  }
  // Interrupts the code running on `ctx` (a thread of this heap) at its next instruction; for
  // native functions that must end the script's call whatever the script catches.
  void Interrupt(duk_context* ctx);
  // Clears the deadline and the interruption, for the next call.
  void Reset() {
    deadline_ns_.store(0, std::memory_order_relaxed);
    interrupted_.store(false, std::memory_order_relaxed);
  }

  // Whether the deadline was set and has passed.
  bool DeadlinePassed() const;
  // Whether running code is to stop: Interrupt was called or the deadline passed.
  bool Stopping() const { return interrupted_.load(std::memory_order_relaxed) || DeadlinePassed(); }

 private:
  duk_context* ctx_ = nullptr;
  std::atomic<int64_t> deadline_ns_{0};
  std::atomic<bool> interrupted_{false};
};

}  // namespace torva::processors::script::javascript::duktape
