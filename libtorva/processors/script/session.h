// A script session: one interpreter heap with the script loaded, used by one thread at a time.
//
// The session gives the script the event object (Get, Put, Rename, Delete, Cancel, Tag, AppendTo,
// a live `fields` view, `_private`), the global `Event` constructor and `require` with the
// built-in modules console, util, net, path and processor. Failures of the event object's methods
// and of `Event` cannot be caught by the script: they interrupt the running call, which then ends
// as a panic (CallResult::panic).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libtorva/common/mapstr.h"
#include "libtorva/logp/logger.h"
#include "libtorva/processors/registry.h"
#include "libtorva/processors/script/javascript/duktape/duk_heap.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::processors::script {

// What every session of one processor shares; fixed once the processor is built.
struct Program {
  std::string source_name;
  std::string bytecode;                 // the compiled program, dumped by Compile
  std::optional<common::Value> params;  // a map; handed to `register` when set
  const Registry* registry = nullptr;   // where the processor module finds its constructors
  logp::Logger log{"processor.javascript"};
};

// Compiles `text` once, in strict mode, under `name`; the syntax error's text on failure.
platform::Result<std::string> Compile(const std::string& name, const std::string& text);

// The event methods' append rule: `text` into the field `key` of `fields` (dotted lookup). A
// missing or null field becomes the text (a one-element list when `as_list`); a string different
// from the text becomes a list of both; a list gets the text unless it holds it already; any other
// value fails with "unexpected type <T> found for <key> field".
platform::Status AppendString(common::MapStr& fields, std::string_view key, const std::string& text,
                              bool as_list);

struct CallResult {
  bool ok = true;
  bool panic = false;      // a method failure or an internal fault, not a script exception
  bool timed_out = false;  // interrupted at the deadline
  std::string error;       // the exception's or the failure's text
  std::string stack;       // the interpreter's stack trace, when it has one
};

class Session {
 public:
  // Loads the program (steps 1 to 6 of making a session); `run_test` also calls `test`.
  static platform::Result<std::unique_ptr<Session>> New(const Program& program, bool run_test);
  ~Session();

  // Calls `process` with `event` as the event object, interrupted after `timeout` when positive.
  // `cancelled` tells whether the script cancelled the event.
  CallResult Process(torva::Event& event, std::chrono::nanoseconds timeout, bool* cancelled);

  // Used by the native functions.
  struct Native;

 private:
  explicit Session(const Program& program);
  // Calls the function on top of the stack with the `nargs` values above it; pops them all.
  CallResult Call(int nargs);

  const Program& program_;
  javascript::duktape::Heap heap_;
  std::string panic_;
  struct Wrapper* main_ = nullptr;  // the event wrapper of Process, owned by the session
};

}  // namespace torva::processors::script
