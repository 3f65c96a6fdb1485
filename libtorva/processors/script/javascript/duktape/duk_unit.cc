// The interpreter's amalgamated source (copied from the package by CMakeLists.txt), compiled here
// as C++ with the options of the generated duk_config.h, and the helper that needs its internals.
#include "duktape_amalgamation.inc"

namespace torva::processors::script::javascript::duktape {

// The executor counts down to its next interruption check before every instruction; a count of
// zero makes the check run at the next instruction.
void CheckInterruptAtNextInstruction(duk_context* ctx) {
  duk_hthread* thr = reinterpret_cast<duk_hthread*>(ctx);
  thr->interrupt_init -= thr->interrupt_counter;
  thr->interrupt_counter = 0;
}

}  // namespace torva::processors::script::javascript::duktape
