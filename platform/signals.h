// Stop requests from process signals: interrupt, terminate and hang-up become calls of one
// function on a dedicated waiting thread, never inside an asynchronous signal handler.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "platform/status.h"

namespace platform {

enum class StopSignal { kInterrupt, kTerminate, kHangup };

// "interrupt", "terminated", "hangup".
std::string_view StopSignalName(StopSignal signal);

// Blocks the stop signals in the calling thread, so that they stay pending for the watcher instead
// of ending the process. Threads inherit the mask of the thread that creates them: call this on
// the main thread before any other thread starts, or those threads may still receive the signals
// and be ended by them.
Status BlockStopSignals();

// Waits for stop signals on a thread of its own. Every signal received while the watcher lives is
// passed to the callback, on the watcher's thread, one at a time. From Start on the signals no
// longer end the process by themselves. Destruction stops and joins the thread; the signals stay
// blocked afterwards, so a late one is held pending rather than ending the process mid clean-up.
class SignalWatcher {
 public:
  using Callback = std::function<void(StopSignal)>;

  // Blocks the signals in the calling thread (see BlockStopSignals) and starts the thread.
  static Result<std::unique_ptr<SignalWatcher>> Start(Callback on_signal);
  virtual ~SignalWatcher() = default;

 protected:
  SignalWatcher() = default;
};

}  // namespace platform
