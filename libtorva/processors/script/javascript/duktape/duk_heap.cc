/*
 * Supplies the answer to Duktape's timeout check: the heap's user data is the owning Heap, whose
 * interrupt flag and steady-clock deadline decide whether the running code stops.
 */
#include "libtorva/processors/script/javascript/duktape/duk_heap.h"

#include <cstdio>
#include <cstdlib>

int torva_duk_exec_timeout_check(void* udata) {
  const auto* heap =
      static_cast<const torva::processors::script::javascript::duktape::Heap*>(udata);
  return heap != nullptr && heap->Stopping() ? 1 : 0;
}

namespace torva::processors::script::javascript::duktape {

// In duk_unit.cc, beside the interpreter's internals.
void CheckInterruptAtNextInstruction(duk_context* ctx);

namespace {

[[noreturn]] void Fatal(void*, const char* message) {
  std::fprintf(stderr, "panic: javascript interpreter: %s\n", message ? message : "fatal error");
  std::abort();
}

}  // namespace

Heap::Heap() { ctx_ = duk_create_heap(nullptr, nullptr, nullptr, this, Fatal); }

Heap::~Heap() {
  if (ctx_ != nullptr) duk_destroy_heap(ctx_);
}

void Heap::Interrupt(duk_context* ctx) {
  // Set before the check is forced, because the check reads this flag through Stopping and would
  // otherwise let the script run on.
  interrupted_.store(true, std::memory_order_relaxed);
  CheckInterruptAtNextInstruction(ctx);
}

bool Heap::DeadlinePassed() const {
  // Zero stands for no deadline, as Reset leaves it.
  const int64_t deadline = deadline_ns_.load(std::memory_order_relaxed);
  return deadline != 0 && std::chrono::steady_clock::now().time_since_epoch().count() > deadline;
}

}  // namespace torva::processors::script::javascript::duktape
