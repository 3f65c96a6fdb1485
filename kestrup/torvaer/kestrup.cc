/*
 * Validates the collector's configuration, then wires up and runs the collector until it is told
 * to stop or, in run-once mode, its inputs are done. Events leave through outlets into the
 * pipeline; their acknowledgements come back through the acker, which passes file states to the
 * registrar and counts stateless events as finished. One counter sees both ends, and shutdown can
 * wait on it. Stop only raises a flag; the teardown itself happens in Run, from the inputs down to
 * the registrar.
 */
#include "kestrup/torvaer/kestrup.h"

#include <fmt/format.h>

#include <algorithm>

#include "kestrup/channel/outlet_factory.h"
#include "kestrup/channel/signal.h"
#include "kestrup/input/runner.h"
#include "kestrup/registrar/registrar.h"
#include "kestrup/torvaer/acker.h"
#include "kestrup/torvaer/crawler.h"
#include "kestrup/torvaer/event_counter.h"
#include "kestrup/torvaer/reload_factories.h"
#include "kestrup/torvaer/signal_wait.h"
#include "libtorva/cfg/types.h"
#include "libtorva/cfgfile/list.h"
#include "libtorva/logp/logger.h"

namespace kestrup::torvaer {

using platform::Status;

namespace {

// Places the separator by looking at the text so far, so empty leading items add none.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& s : items) {
    if (!out.empty()) out += ", ";
    out += s;
  }
  return out;
}

// Runs `fn` on every way out of a scope.
template <typename F>
struct Finally {
  F fn;
  ~Finally() { fn(); }
};
// Lets a lambda be wrapped without naming its type, as Run does for its cleanup.
template <typename F>
Finally(F) -> Finally<F>;

}  // namespace

platform::Result<std::unique_ptr<Kestrup>> Kestrup::New(const Agent& agent,
                                                        const torva::cfg::Config& section,
                                                        const input::TypeRegistry& types) {
  // The section is unpacked over the defaults; a nil section leaves them as they are.
  config::Config cfg = config::DefaultConfig();
  if (!section.IsNil()) {
    Status st = section.Unpack(&cfg);
    if (!st.ok())
      return Status::Invalid(fmt::format("Error reading config file: {}", st.message()));
  }
  // Gathered rather than returned one by one, so that a user with several outdated settings sees
  // them all in one error.
  std::vector<Status> removed;
  // Names the setting as the user wrote it: a section at path "a.b" gives 'a.b.registry_file', one
  // without a path 'kestrup.registry_file'.
  const std::string prefix = section.IsNil() || section.Path().empty() ? "kestrup" : section.Path();
  for (const char* key : {"prospectors", "config.prospectors", "registry_file",
                          "registry_file_permissions", "registry_flush"}) {
    if (!section.IsNil() && section.Has(key)) {
      removed.push_back(
          Status::Invalid(fmt::format("setting '{}.{}' has been removed", prefix, key)));
    }
  }
  if (!removed.empty()) return Status::Join(removed);
  // Modules, configuration directories and autodiscover are not available in this build;
  // refusing them is better than silently collecting nothing.
  if (!cfg.modules.empty()) return Status::Unsupported("kestrup.modules: not supported");
  if (!cfg.config_dir.empty()) return Status::Unsupported("kestrup.config_dir: not supported");
  if (!cfg.autodiscover.IsNil()) return Status::Unsupported("kestrup.autodiscover: not supported");

  const bool reload_inputs = cfg.config_inputs.Enabled();
  const bool reload_modules = cfg.config_modules.Enabled();
  std::vector<std::string> enabled = config::ListEnabledInputs(cfg);
  // Fails only if nothing could ever supply an input: no reloader, no enabled input and no central
  // manager. The setup command needs none, so it just gets a warning.
  if (!reload_inputs && !reload_modules && enabled.empty() && !agent.config_manager_enabled) {
    if (agent.in_setup_cmd) {
      torva::logp::Warn("Setup called, but no modules enabled.");
    } else {
      return Status::Invalid(
          "no modules or inputs enabled and configuration reloading disabled. What files do you "
          "want me to watch?");
    }
  }
  if (agent.once && reload_inputs && reload_modules) {
    return Status::Invalid("input configs and -once cannot be used together");
  }
  // Module files would need module runners, which this build does not have.
  if (reload_modules && cfg.config_modules.Has("path") &&
      !cfg.config_modules.String("path").value_or("").empty()) {
    return Status::Unsupported(
        "kestrup.config.modules: not supported (this build has no module runners)");
  }
  // With "stdin" and "log" enabled, the error ends in "configured inputs: stdin, log"; stdin alone
  // passes.
  if (std::find(enabled.begin(), enabled.end(), "stdin") != enabled.end() && enabled.size() > 1) {
    return Status::Invalid(fmt::format(
        "stdin requires to be run in exclusive mode, configured inputs: {}", Join(enabled)));
  }
  return std::unique_ptr<Kestrup>(new Kestrup(agent, std::move(cfg), types));
}

void Kestrup::Stop() {
  torva::logp::Info("Stopping kestrup");
  // The request stays set, so a Stop that comes before Run reaches its wait is not lost.
  done_.request_stop();
}

Status Kestrup::Run() {
  SignalWait finished, wait_events;
  // Shared by three parties: the outlets add events to it, the acker finishes stateless ones, and
  // the registrar finishes those with a state after a flush.
  auto counter = std::make_shared<EventCounter>();

  auto reg = registrar::Registrar::New(config_.registry, counter);
  if (!reg.ok()) {
    torva::logp::Err("Could not init registrar: {}", reg.status().message());
    return reg.status();
  }
  // Declared ahead of the factory and the crawler, which are therefore destroyed first; the
  // factory and the acker's logger hold plain pointers into the registrar.
  std::unique_ptr<registrar::Registrar> registrar = std::move(*reg);

  std::stop_source registrar_logger_done, out_done;
  auto acker = std::make_shared<EventACKer>(
      counter,
      std::make_shared<RegistrarLogger>(&registrar->Channel(), registrar_logger_done.get_token()));
  torva::publisher::PipelineACKHandler handler;
  // The lambda owns a share of the acker, which thus lives as long as the pipeline keeps the
  // handler.
  handler.ack_events = [acker](std::vector<torva::Private> privates) {
    acker->ACKEvents(privates);
  };
  // Installed before any input starts, so that acknowledgements of the first events already reach
  // the registrar and the counter.
  Status st = agent_.pipeline->SetACKHandler(std::move(handler));
  if (!st.ok()) {
    torva::logp::Err("Failed to install the registry with the publisher pipeline: {}",
                     st.message());
    return st;
  }

  auto outlets =
      std::make_shared<channel::OutletFactory>(out_done.get_token(), counter, agent_.info);
  input::RunnerFactory factory([outlets](auto pipeline) { return outlets->Create(pipeline); },
                               registrar.get(), done_.get_token(), types_);
  // The reloaders and the registered lists create input runners through this one factory, which
  // is closed before the registrar goes away.
  auto input_reload = std::make_shared<InputRunnerFactory>(&factory);
  auto module_reload = std::make_shared<ModuleRunnerFactory>();
  Crawler crawler(&factory, input_reload, module_reload, config_.inputs, agent_.once);

  // Must precede the crawler: the channel has room for one list, so with no worker receiving, the
  // second acknowledgement would block. A failure here returns before the cleanup below exists, so
  // Stop is not called on a registrar that did not start.
  st = registrar->Start();
  if (!st.ok())
    return Status(st.code(), fmt::format("Could not start registrar: {}", st.message()));

  // From here on, on every way out: wait for outstanding events (as far as arranged below), stop
  // forwarding acknowledgements and close every outlet, then the registrar's final write.
  Finally cleanup{[&] {
    // Matters for the early returns below; the normal path has already closed the factory by then.
    input_reload->Close();
    wait_events.Wait();
    // Comes before the registrar's stop, because it frees a sender blocked on a full channel that
    // would otherwise wait for a worker no longer there.
    registrar_logger_done.request_stop();
    out_done.request_stop();
    registrar->Stop();
  }};

  st = crawler.Start(agent_.pipeline, config_.config_inputs, config_.config_modules);
  if (!st.ok()) {
    // Inputs started before the failing one are still running and have to be ended here.
    crawler.Stop();
    return Status(st.code(), fmt::format("Failed to start crawler: {}", st.message()));
  }

  // Lists of runners that other components (central management) may reload at run time.
  auto input_list =
      std::make_shared<torva::cfgfile::RunnerList>("centralmgmt", input_reload, agent_.pipeline);
  auto module_list =
      std::make_shared<torva::cfgfile::RunnerList>("centralmgmt", module_reload, agent_.pipeline);
  torva::cfgfile::ReloadRegistry& reload_registry =
      agent_.reload_registry != nullptr ? *agent_.reload_registry : torva::cfgfile::Registry();
  st = reload_registry.RegisterList("kestrup.inputs", input_list);
  // Tried only if the first registration worked, so st keeps the first error.
  if (st.ok()) st = reload_registry.RegisterList("kestrup.modules", module_list);
  if (!st.ok()) {
    crawler.Stop();
    return st;
  }

  if (agent_.once) {
    finished.Add([&crawler](std::stop_token) {
      torva::logp::Info("Running kestrup once. Waiting for completion ...");
      crawler.WaitForCompletion();
      torva::logp::Info("All data collection completed. Shutting down.");
    });
  }
  // Ends the run when Stop is called; cancel ends this wait when the other one, in run-once mode,
  // is over first.
  finished.Add([done = done_.get_token()](std::stop_token cancel) {
    channel::WaitAny({done, cancel});
  });
  finished.Wait();

  // The registry keeps the lists; nothing may be created through them from here on.
  input_reload->Close();
  // Sources stop before the wait for outstanding events is arranged, while the outlets and the
  // acknowledgement path stay open so that events under way can still finish.
  input_list->Stop();
  module_list->Stop();
  crawler.Stop();

  const auto timeout = config_.shutdown_timeout;
  // With no timeout and no run-once mode, nothing is waited for. A timeout of 5s waits until all
  // events are finished or 5s have passed. Run-once mode without a timeout waits until all are
  // finished or Stop is called.
  if (timeout.count() > 0 || agent_.once) {
    wait_events.Add([counter](std::stop_token cancel) {
      // False means the wait was cancelled, for instance by the timeout, and then the message
      // would be untrue.
      if (counter->Wait(cancel)) {
        torva::logp::Info("Continue shutdown: All enqueued events being published.");
      }
    });
    if (timeout.count() > 0) {
      torva::logp::Info("Shutdown output timer started. Waiting for max {}.",
                        torva::cfg::FormatDuration(timeout));
      auto deadline = std::chrono::steady_clock::now() + timeout;
      wait_events.Add([deadline](std::stop_token cancel) {
        // A negative result stands for the deadline passing; if the wait was cancelled because the
        // events finished, no timeout is logged.
        if (channel::WaitAny({cancel}, deadline) < 0) {
          torva::logp::Info("Continue shutdown: Time out waiting for events being published.");
        }
      });
    } else {
      wait_events.Add([done = done_.get_token()](std::stop_token cancel) {
        channel::WaitAny({done, cancel});
      });
    }
  }
  // The waits arranged above take effect only now, when leaving the scope runs the cleanup and its
  // wait_events.Wait().
  return Status::OK();
}

}  // namespace kestrup::torvaer
