// The command actions of the agent's command tree, and the one call that installs them.
//
//   torva::cmd::instance::ActionEnv env{argv[0], args_after_program, creator, pipeline_loader};
//   torva::cmd::instance::InstallActions(*kestrup::cmd::RootCmd().hooks, std::move(env));
#pragma once

#include <iostream>
#include <string>
#include <vector>

#include "libtorva/cmd/instance/torva.h"
#include "libtorva/cmd/instance/torvaer.h"
#include "libtorva/cmd/root.h"

namespace torva::cmd::instance {

struct ActionEnv {
  std::string argv0;               // the program as invoked
  std::vector<std::string> args;   // the (normalised) arguments after the program path
  Creator creator;                 // builds the collector (run, test config)
  PipelineLoader pipeline_loader;  // builds the pipeline (run, test config)
  // Where prompts read their answers and secrets; the terminal's descriptor for echo control.
  std::istream* in = &std::cin;
  int in_fd = 0;
};

// Sets run, test config, test output, export config and the four keystore hooks.
void InstallActions(cmd::Hooks& hooks, ActionEnv env);

// The single actions, for callers composing their own hooks.
platform::Status RunAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status TestConfigAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status TestOutputAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status ExportConfigAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status KeystoreCreateAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status KeystoreAddAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status KeystoreRemoveAction(const ActionEnv& env, const cmd::CommandContext& ctx);
platform::Status KeystoreListAction(const ActionEnv& env, const cmd::CommandContext& ctx);

}  // namespace torva::cmd::instance
