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
  std::string Path = "registry";  // registry home; relative paths resolve against path.data
  torva::cfg::FileMode Permissions{0600};
  // 0 or less: write after every list of acknowledged states; more: at most once per interval.
  std::chrono::nanoseconds FlushTimeout{0};
  std::string MigrateFile;  // an old single-file registry to migrate; resolved like Path

  static void Describe(torva::cfg::Record<Registry>& r) {
    r.Field("path", &Registry::Path);
    r.Field("file_permissions", &Registry::Permissions);
    r.Field("flush", &Registry::FlushTimeout);
    r.Field("migrate_file", &Registry::MigrateFile);
  }
};

// The `kestrup` section. Absent sub-trees stay nil Configs.
struct Config {
  std::vector<torva::cfg::Config> Inputs;
  config::Registry Registry;
  std::string ConfigDir;
  std::chrono::nanoseconds ShutdownTimeout{0};
  std::vector<torva::cfg::Config> Modules;
  torva::cfg::Config ConfigInputs;   // kestrup.config.inputs: reloadable input files
  torva::cfg::Config ConfigModules;  // kestrup.config.modules: reloadable module files
  torva::cfg::Config Autodiscover;
  bool OverwritePipelines = false;

  static void Describe(torva::cfg::Record<Config>& r) {
    r.Field("inputs", &Config::Inputs);
    r.Field("registry", &Config::Registry);
    r.Field("config_dir", &Config::ConfigDir);
    r.Field("shutdown_timeout", &Config::ShutdownTimeout);
    r.Field("modules", &Config::Modules);
    r.Field("config.inputs", &Config::ConfigInputs);
    r.Field("config.modules", &Config::ConfigModules);
    r.Field("autodiscover", &Config::Autodiscover);
    r.Field("overwrite_pipelines", &Config::OverwritePipelines);
  }
};

// The defaults onto which the configured `kestrup` section is unpacked.
inline Config DefaultConfig() { return Config{}; }

// The `type` of every enabled input (an input without one counts with an empty name), sorted in
// ascending byte order.
std::vector<std::string> ListEnabledInputs(const Config& config);
bool IsInputEnabled(const Config& config, std::string_view type);

}  // namespace kestrup::config
