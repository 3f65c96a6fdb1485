// The collector's own settings: the `kestrup` section of the configuration file.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/cfg/types.h"

namespace kestrup::config {

// `kestrup.registry`: where and how the registrar keeps the registry.
struct Registry {
  std::string path = "registry";  // registry home; relative paths resolve against path.data
  torva::cfg::FileMode permissions{0600};
  // 0 or less: write after every list of acknowledged states; more: at most once per interval.
  std::chrono::nanoseconds flush_timeout{0};
  std::string migrate_file;  // an old single-file registry to migrate; resolved like Path

  static void Describe(torva::cfg::Record<Registry>& r) {
    r.Field("path", &Registry::path);
    r.Field("file_permissions", &Registry::permissions);
    r.Field("flush", &Registry::flush_timeout);
    r.Field("migrate_file", &Registry::migrate_file);
  }
};

// The `kestrup` section. Absent sub-trees stay nil Configs.
struct Config {
  std::vector<torva::cfg::Config> inputs;
  config::Registry registry;
  std::string config_dir;
  std::chrono::nanoseconds shutdown_timeout{0};
  std::vector<torva::cfg::Config> modules;
  torva::cfg::Config config_inputs;   // kestrup.config.inputs: reloadable input files
  torva::cfg::Config config_modules;  // kestrup.config.modules: reloadable module files
  torva::cfg::Config autodiscover;
  bool overwrite_pipelines = false;

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("inputs", &Config::inputs);
    r.Field("registry", &Config::registry);
    r.Field("config_dir", &Config::config_dir);
    r.Field("shutdown_timeout", &Config::shutdown_timeout);
    r.Field("modules", &Config::modules);
    r.Field("config.inputs", &Config::config_inputs);
    r.Field("config.modules", &Config::config_modules);
    r.Field("autodiscover", &Config::autodiscover);
    r.Field("overwrite_pipelines", &Config::overwrite_pipelines);
  }
};

// The defaults onto which the configured `kestrup` section is unpacked.
inline Config DefaultConfig() { return Config{}; }

// The `type` of every enabled input (an input without one counts with an empty name), sorted in
// ascending byte order.
std::vector<std::string> ListEnabledInputs(const Config& config);
bool IsInputEnabled(const Config& config, std::string_view type);

}  // namespace kestrup::config
