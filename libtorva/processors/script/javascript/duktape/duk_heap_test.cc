#include "libtorva/processors/script/javascript/duktape/duk_heap.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace torva::processors::script::javascript::duktape {
namespace {

using namespace std::chrono_literals;

// Runs `source` as a program in `heap`; "" on success, else the error's text.
std::string Eval(Heap& heap, const std::string& source) {
  duk_context* ctx = heap.ctx();
  std::string out;
  if (duk_peval_lstring(ctx, source.data(), source.size()) != 0) {
    out = duk_safe_to_string(ctx, -1);
  }
  duk_pop(ctx);
  return out;
}

TEST(HeapTest, DeadlineInterruptsEvenThroughCatch) {
  Heap heap;
  heap.SetDeadline(std::chrono::steady_clock::now() + 30ms);
  const auto start = std::chrono::steady_clock::now();
  std::string err = Eval(heap, "while (true) { try { for (;;) {} } catch (e) {} }");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 25ms);
  EXPECT_EQ(err, "RangeError: execution timeout");
  // Reset, the heap runs code again.
  heap.Reset();
  EXPECT_EQ(Eval(heap, "var x = 0; for (var i = 0; i < 100000; i++) { x += i; }"), "");
  EXPECT_FALSE(heap.Stopping());
}

// A native function that interrupts its script ends the script's call at once: neither the
// script's catch block nor the statements after the call run.
TEST(HeapTest, InterruptEndsTheCallAtOnce) {
  Heap heap;
  duk_context* ctx = heap.ctx();
  duk_push_c_function(
      ctx,
      [](duk_context* c) -> duk_ret_t {
        duk_memory_functions funcs;
        duk_get_memory_functions(c, &funcs);
        static_cast<Heap*>(funcs.udata)->Interrupt(c);
        return 0;
      },
      0);
  duk_put_global_string(ctx, "stop");
  EXPECT_EQ(Eval(heap,
                 "var after = 0; try { stop(); after = 1; } catch (e) { after = 2; } "
                 "after = 3;"),
            "RangeError: execution timeout");
  heap.Reset();
  ASSERT_EQ(duk_peval_string(ctx, "after"), 0);
  EXPECT_EQ(duk_get_int(ctx, -1), 0);
  duk_pop(ctx);
}

// A program compiled once runs in other heaps from its bytecode.
TEST(HeapTest, CompiledProgramRunsInAnotherHeap) {
  Heap compiler;
  duk_context* c = compiler.ctx();
  const std::string source = "var n = 40; function process(x) { return x + n; }";
  duk_push_string(c, "inline.js");
  ASSERT_EQ(duk_pcompile_lstring_filename(c, DUK_COMPILE_STRICT, source.data(), source.size()), 0)
      << duk_safe_to_string(c, -1);
  duk_dump_function(c);
  duk_size_t size = 0;
  void* data = duk_get_buffer_data(c, -1, &size);
  std::string bytecode(static_cast<const char*>(data), size);

  Heap runner;
  duk_context* r = runner.ctx();
  void* buf = duk_push_fixed_buffer(r, bytecode.size());
  std::copy(bytecode.begin(), bytecode.end(), static_cast<char*>(buf));
  duk_load_function(r);
  ASSERT_EQ(duk_pcall(r, 0), 0) << duk_safe_to_string(r, -1);
  duk_pop(r);
  ASSERT_EQ(duk_peval_string(r, "process(2)"), 0) << duk_safe_to_string(r, -1);
  EXPECT_EQ(duk_get_int(r, -1), 42);
}

// Errors thrown by Duktape unwind native frames with their destructors.
TEST(HeapTest, NativeErrorsUnwindCxxFrames) {
  static int destroyed = 0;
  struct Counted {
    std::string text = std::string(100, 'x');
    ~Counted() { ++destroyed; }
  };
  Heap heap;
  duk_context* ctx = heap.ctx();
  duk_push_c_function(
      ctx,
      [](duk_context* c) -> duk_ret_t {
        Counted held;
        (void)duk_require_string(c, 0);  // throws for a number
        return 0;
      },
      1);
  duk_put_global_string(ctx, "native");
  EXPECT_EQ(Eval(heap, "native(1)"), "TypeError: string required, found 1 (stack index 0)");
  EXPECT_EQ(Eval(heap, "try { native(1) } catch (e) { throw new Error('caught ' + e.name) }"),
            "Error: caught TypeError");
  EXPECT_EQ(destroyed, 2);
}

}  // namespace
}  // namespace torva::processors::script::javascript::duktape
