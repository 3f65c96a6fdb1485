// Reloader: runs the components described by a glob of configuration files, once or kept in step
// with the files while they change.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "libtorva/cfgfile/reload_runner.h"

namespace torva::cfgfile {

// The keys of a dynamic configuration section such as `kestrup.config.inputs`.
struct DynamicConfig {
  struct Reload {
    bool enabled = false;
    std::chrono::nanoseconds period = std::chrono::seconds(10);  // no bound is applied

    static void Describe(cfg::Record<Reload>& r) {
      r.Field("enabled", &Reload::enabled);
      r.Field("period", &Reload::period);
    }
  };

  std::string path;  // glob of further YAML files, each a list of subtrees
  struct Reload reload;

  static void Describe(cfg::Record<DynamicConfig>& r) {
    r.Field("path", &DynamicConfig::path);
    r.Field("reload", &DynamicConfig::reload);
  }
};

// Loads each file as a list of subtrees (in file order, without dynamic fields). A file that fails
// is logged ("Error loading config from file '<file>', error <err>") and contributes nothing; the
// returned status combines those failures (see CombineErrors).
std::pair<std::vector<ConfigWithMeta>, platform::Status> LoadConfigs(
    const std::vector<std::string>& files);

// Use: construct, Check before the agent starts its work, Run (or Load) on a task of the caller's,
// Stop from any thread during shutdown.
class Reloader {
 public:
  // Reads `section` over the defaults of DynamicConfig (keys that cannot be read keep their
  // defaults) and resolves a relative path against the configuration directory.
  Reloader(std::shared_ptr<publisher::PipelineConnector> pipeline, const cfg::Config& section);
  // Stop must have returned (or Run and Load never been called) before destruction.
  ~Reloader() = default;

  const DynamicConfig& config() const { return config_; }
  // The resolved glob.
  const std::string& path() const { return path_; }

  // With reloading disabled: expands the glob ("fetching config files: <err>"), loads every file
  // ("loading configs: <combined err>") and asks `factory` to check each enabled subtree, returning
  // the first rejection unchanged. With reloading enabled returns OK at once: the files may still
  // be corrected while the agent runs.
  platform::Status Check(const RunnerFactory& factory) const;

  // Blocks until Stop. With reloading disabled: loads the files once at once and keeps their
  // runners until Stop. Enabled: every period (the first one period after the call) rescans the
  // glob and, when the files changed or the last pass failed to hash or create some runner,
  // reloads the runner list. Every runner it started is stopped before it returns.
  void Run(std::shared_ptr<const RunnerFactory> factory);

  // One pass: starts the runners of the files, then stops them all before returning.
  void Load(std::shared_ptr<const RunnerFactory> factory);

  // Ends a Run or Load in progress and waits until it has returned (including the stops of its
  // runners). Idempotent.
  void Stop();

 private:
  // Waits `period` or until Stop; false on Stop.
  bool WaitPeriod(std::chrono::nanoseconds period);
  void Enter();
  void Leave();

  const std::shared_ptr<publisher::PipelineConnector> pipeline_;
  DynamicConfig config_;
  std::string path_;
  std::stop_source done_;

  std::mutex mu_;
  std::condition_variable_any cv_;
  int running_ = 0;  // Run or Load calls in progress
};

}  // namespace torva::cfgfile
