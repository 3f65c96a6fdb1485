/*
 * Turns operating-system stop signals into one cancel-then-stop sequence. HandleSignals first
 * settles which control loop applies, then starts a watcher whose callback shares one state
 * object, and gives the watcher to the caller inside the returned handle. Each signal passes
 * through OnSignal, where an atomic flag lets just the first one through to the cancel function
 * and the run-once guard.
 */
#include "libtorva/service/signals.h"

#include <atomic>

#include "libtorva/logp/logger.h"

namespace torva::service {
namespace {

class Handling : public SignalHandling {
 public:
  std::unique_ptr<platform::SignalWatcher> watcher;
};

struct Shared {
  Shared(std::function<void()> stop, std::function<void()> c, ControlLoop l)
      : guard(std::move(stop)), cancel(std::move(c)), loop(l) {}
  StopOnce guard;
  std::function<void()> cancel;
  ControlLoop loop;
  std::atomic<bool> seen{false};
  logp::Logger log{"service"};
};

void OnSignal(Shared& s, platform::StopSignal signal) {
  // The exchange sets the flag and reads its old value in one step, so two racing calls cannot
  // both see false.
  if (s.seen.exchange(true)) return;  // only the first signal acts
  if (signal == platform::StopSignal::kHangup) {
    s.log.Debugf("Received sighup, stopping");
  } else {
    s.log.Debugf("Received sigterm/sigint, stopping");
  }
  if (s.cancel) s.cancel();
  s.guard.Stop();
  if (s.loop == ControlLoop::kConsole) {
    // The console control loop turns the same event into the service handler's stop request.
    s.log.Debugf("Received svc stop/shutdown request");
    // The guard has already run the stop function above, so this request returns without running
    // it again.
    s.guard.Stop();
  }
}

}  // namespace

ControlLoop ProcessServiceControlEvents(const platform::ServiceCheck& check) {
  logp::Logger log("service");
  log.Debugf("Windows is interactive: {}", check.interactive);
  // The service test comes before the console test, so a check with both flags set yields
  // kService.
  if (check.is_service) {
    log.Debugf("Running under a service manager: {}", check.reason);
    return ControlLoop::kService;
  }
  if (check.interactive) return ControlLoop::kConsole;
  log.Infof(
      "Attempted to register Windows service handlers, but this is not a service. No action "
      "necessary");
  return ControlLoop::kNone;
}

platform::Result<std::unique_ptr<SignalHandling>> HandleSignals(std::function<void()> stop,
                                                                std::function<void()> cancel,
                                                                platform::ServiceCheck check) {
  // The callback below keeps its own reference, so the state outlives this function.
  auto shared = std::make_shared<Shared>(std::move(stop), std::move(cancel),
                                         ProcessServiceControlEvents(check));
  auto handling = std::make_unique<Handling>();
  SKARVEL_ASSIGN_OR_RETURN(
      handling->watcher,
      platform::SignalWatcher::Start([shared](platform::StopSignal s) { OnSignal(*shared, s); }));
  return std::unique_ptr<SignalHandling>(std::move(handling));
}

}  // namespace torva::service
