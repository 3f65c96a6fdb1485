// The agent's command tree: the root command named after the agent, which runs the agent when no
// subcommand is given, and its standard subcommands.
//
// Commands whose work belongs to the agent instance (run, test, export, keystore, setup, modules,
// generate) call action hooks. The hooks are read when the command runs, so they may be set after
// the tree is built; a command whose hook is not set fails with an error and status 1.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libtorva/cmd/agent_flags.h"
#include "libtorva/cmd/command.h"
#include "libtorva/cmd/flag.h"
#include "platform/status.h"

namespace torva::cmd {

// The agent description given to the command tree.
struct Settings {
  std::string name;          // the agent's name, also the root command's name
  std::string index_prefix;  // empty: the name
  std::string version;       // empty: the framework version
  bool has_dashboards = false;
  // Extra flags of the run command (and so of the root).
  std::shared_ptr<FlagSet> run_flags;
  bool disable_config_resolver = false;
  std::optional<int> umask;  // a process file-creation mask to apply, when set
};

// What an action hook gets.
struct CommandContext {
  const Settings& settings;
  AgentFlags& flags;
  Command& command;
  const std::vector<std::string>& args;
  Streams& io;

  // The value of a flag of `command` (own or inherited) by name; false / "" when absent.
  bool BoolFlag(std::string_view name) const;
  std::string StringFlag(std::string_view name) const;
};

using Hook = std::function<platform::Status(const CommandContext&)>;

// The instance's actions. For `run`, `test_config` and `test_output` the hook reports its own
// failure and an error only ends the process with status 1; for every other hook the error's text
// is written to standard error first.
struct Hooks {
  Hook run;
  Hook test_config;
  Hook test_output;
  Hook export_config;
  Hook export_template;
  Hook export_ilm_policy;
  Hook export_index_pattern;
  Hook export_dashboard;
  Hook keystore_create;
  Hook keystore_add;
  Hook keystore_remove;
  Hook keystore_list;
  Hook setup;
  Hook modules_list;
  Hook modules_enable;
  Hook modules_disable;
  Hook generate_module;
  Hook generate_fileset;
  Hook generate_fields;
};

// The root command and its standard subcommands.
struct TorvasRootCmd {
  std::unique_ptr<Command> root;
  Command* run_cmd = nullptr;
  Command* setup_cmd = nullptr;
  Command* version_cmd = nullptr;
  Command* completion_cmd = nullptr;
  Command* export_cmd = nullptr;
  Command* test_cmd = nullptr;
  Command* keystore_cmd = nullptr;
  std::shared_ptr<Settings> settings;
  std::shared_ptr<Hooks> hooks;  // set by the instance code; read when a command runs

  // Executes the tree over `args` (without the program path).
  Outcome Execute(const std::vector<std::string>& args, Streams& io) {
    return root->Execute(args, io);
  }
};

// Builds the tree for `settings` with the flags of `flags` (whose registry must hold any flags of
// settings.run_flags). Sets the default of -c to the name followed by ".yml".
TorvasRootCmd GenRootCmdWithSettings(Settings settings, AgentFlags& flags,
                                     std::shared_ptr<Hooks> hooks);

// The same over the process-wide flags with empty hooks.
TorvasRootCmd GenRootCmdWithSettings(Settings settings);

}  // namespace torva::cmd
