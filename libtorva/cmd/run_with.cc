/*
 * Turns an action's status or escaping exception into an Outcome, so that neither leaves the
 * handler as an exception.
 */
#include "libtorva/cmd/run_with.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>

namespace torva::cmd {
namespace {

std::string CallStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The result is one allocated block, so a single free releases all strings; on null each frame
  // prints as "?".
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += symbols != nullptr ? symbols[i] : "?";
    out += "\n";
  }
  std::free(symbols);
  return out;
}

}  // namespace

Command::Handler RunWith(Action action) {
  return [action = std::move(action)](Command& cmd, const std::vector<std::string>& args,
                                      Streams& io) -> Outcome {
    // Filled by either catch, so both share the report below.
    std::string panic;
    try {
      platform::Status st = action(cmd, args, io);
      if (st.ok()) return Outcome::Done();
      io.err << st.message() << "\n";
      return Outcome::Exit(1);
    } catch (const std::exception& e) {
      panic = e.what();
    } catch (...) {
      panic = "unknown exception";
    }
    io.err << "panic: " << panic << "\n" << CallStack();
    return Outcome::Exit(1);
  };
}

}  // namespace torva::cmd
