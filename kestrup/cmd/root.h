// The kestrup root command: the agent's command tree built with kestrup's settings and its own
// run flags (--once, --modules).
#pragma once

#include <memory>

#include "libtorva/cmd/agent_flags.h"
#include "libtorva/cmd/flag_kinds.h"
#include "libtorva/cmd/root.h"

namespace kestrup::cmd {

// The name of the agent: the root command, the configuration file "<name>.yml", the logs.
inline constexpr const char* kName = "kestrup";

// kestrup's own flags, read by the collector (once) and the module registry (modules).
struct RunFlagValues {
  std::shared_ptr<torva::cmd::BoolValue> once;
  std::shared_ptr<torva::cmd::StringValue> modules;
};

// Registers --once and --modules in `flags`' registry and returns them, with the run flag set
// named after the agent that holds them.
std::shared_ptr<torva::cmd::FlagSet> NewRunFlags(torva::cmd::AgentFlags& flags,
                                                 RunFlagValues* values);

// Builds kestrup's tree over `flags` (its run flags registered there) with `hooks`.
torva::cmd::TorvasRootCmd GenRootCmd(torva::cmd::AgentFlags& flags,
                                     std::shared_ptr<torva::cmd::Hooks> hooks,
                                     RunFlagValues* values);

// The process-wide tree over the process-wide flags, built on first use. Its hooks are set by the
// instance code at start-up.
torva::cmd::TorvasRootCmd& RootCmd();

// The process-wide run flag values (built with RootCmd()).
const RunFlagValues& RunFlags();

}  // namespace kestrup::cmd
