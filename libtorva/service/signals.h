// Stop handling: interrupt, terminate and hang-up signals, and the service manager's stop, become
// one orderly stop of the agent through a run-once guard.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "platform/service.h"
#include "platform/signals.h"
#include "platform/status.h"

namespace torva::service {

// Runs a stop function at most once however many sources ask. A request that comes while the
// function runs waits until it has returned; later requests return at once.
class StopOnce {
 public:
  explicit StopOnce(std::function<void()> stop) : stop_(std::move(stop)) {}
  void Stop() {
    std::call_once(once_, [this] {
      if (stop_) stop_();
    });
  }

 private:
  std::once_flag once_;
  std::function<void()> stop_;
};

// The installed stop handling; destroying it stops watching (signals then stay pending).
class SignalHandling {
 public:
  virtual ~SignalHandling() = default;
};

// Installs the stop handling and returns at once. The first stop signal logs (logger "service",
// debug) "Received sigterm/sigint, stopping" or "Received sighup, stopping", calls `cancel`, then
// `stop` through the guard; later signals are ignored. The service-manager check (see
// ProcessServiceControlEvents) decides whether signals also act as the console control loop's stop
// requests.
platform::Result<std::unique_ptr<SignalHandling>> HandleSignals(
    std::function<void()> stop, std::function<void()> cancel,
    platform::ServiceCheck check = platform::CheckService(platform::CurrentServiceEnv()));

// What the service-manager check leaves to the caller.
enum class ControlLoop {
  kNone,     // the process is not a service and no console loop runs
  kService,  // a service manager started the process; its stop arrives as a terminate signal
  kConsole,  // an interactive console: every signal is also a stop request of the control loop
};

// Logs the outcome of the service-manager check (logger "service") and says which control loop
// applies: debug "Windows is interactive: %v"; for a process that is neither a service nor in a
// console, info "Attempted to register Windows service handlers, but this is not a service. No
// action necessary".
ControlLoop ProcessServiceControlEvents(const platform::ServiceCheck& check);

}  // namespace torva::service
