// Kestrup: the collector runner. Checks the collector's settings, opens the registry, turns
// acknowledged events into registry updates, runs the inputs until stopped (or, run once, until
// they finished) and shuts down so that the last acknowledged offsets reach the registry file.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "kestrup/config/config.h"
#include "kestrup/input/input.h"
#include "libtorva/cfgfile/reload_registry.h"
#include "libtorva/publisher/client.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace kestrup::torvaer {

// What the collector takes from the agent instance.
struct Agent {
  torva::Info info;
  std::shared_ptr<torva::publisher::Pipeline> pipeline;
  bool in_setup_cmd = false;            // the instance runs the setup command
  bool config_manager_enabled = false;  // central configuration management is on
  bool once = false;                    // -once: run until all inputs reached their end
  // Where Run registers its reloadable input and module lists; null: the process-wide registry.
  torva::cfgfile::ReloadRegistry* reload_registry = nullptr;
};

class Kestrup {
 public:
  // Reads and checks the `kestrup` section (see the error texts in kestrup.cc).
  static platform::Result<std::unique_ptr<Kestrup>> New(
      const Agent& agent, const torva::cfg::Config& section,
      const input::TypeRegistry& types = input::TypeRegistry::Global());

  // Runs until Stop (or, run once, until every input finished and its events were written).
  // Returns an error only when start-up fails.
  platform::Status Run();
  // Asks Run to return. Callable from any thread.
  void Stop();

 private:
  Kestrup(Agent agent, config::Config config, const input::TypeRegistry& types)
      : agent_(std::move(agent)), config_(std::move(config)), types_(types) {}

  Agent agent_;
  config::Config config_;
  const input::TypeRegistry& types_;
  std::stop_source done_;
};

}  // namespace kestrup::torvaer
