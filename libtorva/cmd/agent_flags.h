// The agent's command-line flags, registered in one flag registry and read by the parts that use
// them: configuration loading (-c, -E, the path flags, strict.perms), logging (-e, -v, -d,
// environment), the instance (profiling flags) and the pipeline (-N).
#pragma once

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "libtorva/cmd/flag.h"
#include "libtorva/cmd/flag_kinds.h"

namespace torva::cmd {

class AgentFlags {
 public:
  // Creates the flags and registers them all in registry().
  AgentFlags();

  // The process-wide set, created on first use.
  static AgentFlags& Global();

  // Every flag by its plain name. Flags defined elsewhere (the collector's --once) are added here.
  FlagSet& registry() { return registry_; }

  // Parses `args` (without the program path) once more with the registry, stopping at the first
  // word that is not a flag. Setting a flag to the value it already has changes nothing.
  platform::Status ParseLate(const std::vector<std::string>& args);
  // ParseLate for start-up: on an error writes it and the registry's usage text to `err` and
  // returns 2, the status the process must end with; 0 otherwise.
  int ParseLateOrUsage(const std::vector<std::string>& args, const std::string& program,
                       std::ostream& err);

  // The debug selectors of all -d values, each value split at ",", blanks trimmed, empties
  // dropped.
  std::vector<std::string> DebugSelectors() const;

  // Global flags, attached to the root and inherited by every command, in help order.
  std::vector<std::shared_ptr<Flag>> GlobalFlags() const;
  // The run command's own flags (-N and the profiling flags).
  std::vector<std::shared_ptr<Flag>> RunFlags() const;

  std::shared_ptr<SettingsFlag> overwrites;         // -E
  std::shared_ptr<StringsFlag> config_files;        // -c
  std::shared_ptr<StringsFlag> debug_selectors;     // -d
  std::shared_ptr<BoolValue> log_info;              // -v
  std::shared_ptr<BoolValue> log_to_stderr;         // -e
  std::shared_ptr<EnvironmentFlag> environment;     // --environment
  std::shared_ptr<FlagOverwrite> path_config;       // --path.config
  std::shared_ptr<FlagOverwrite> path_data;         // --path.data
  std::shared_ptr<FlagOverwrite> path_logs;         // --path.logs
  std::shared_ptr<FlagOverwrite> path_home;         // --path.home
  std::shared_ptr<BoolValue> strict_perms;          // --strict.perms
  std::shared_ptr<SettingsFlag> module_overwrites;  // -M
  std::shared_ptr<BoolValue> no_publish;            // -N
  std::shared_ptr<StringValue> httpprof;            // --httpprof
  std::shared_ptr<StringValue> cpuprofile;          // --cpuprofile
  std::shared_ptr<StringValue> memprofile;          // --memprofile

 private:
  std::shared_ptr<Flag> Register(std::string name, std::string usage,
                                 std::shared_ptr<FlagValue> value);

  FlagSet registry_;
};

}  // namespace torva::cmd
