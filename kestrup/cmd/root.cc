/*
 * Builds the command tree by creating the run flags first and handing their set over in the
 * settings. The process-wide tree and its flag values are made together on first use, so RootCmd
 * and RunFlags can be called in either order.
 */
#include "kestrup/cmd/root.h"

#include <string>

namespace kestrup::cmd {
namespace {

using torva::cmd::AgentFlags;
using torva::cmd::NewFlag;

struct ProcessTree {
  RunFlagValues values;
  torva::cmd::TorvasRootCmd tree;
};

ProcessTree& Process() {
  // The static initialiser runs once even with concurrent first callers. The object is never
  // deleted, so references to it stay valid during process exit.
  static ProcessTree* p = [] {
    auto* pt = new ProcessTree();
    pt->tree = GenRootCmd(AgentFlags::Global(), std::make_shared<torva::cmd::Hooks>(), &pt->values);
    return pt;
  }();
  return *p;
}

}  // namespace

std::shared_ptr<torva::cmd::FlagSet> NewRunFlags(AgentFlags& flags, RunFlagValues* values) {
  auto set = std::make_shared<torva::cmd::FlagSet>(kName);
  values->once = std::make_shared<torva::cmd::BoolValue>();
  values->modules = std::make_shared<torva::cmd::StringValue>();
  auto once = NewFlag("once", "Run kestrup only once until all harvesters reach EOF", values->once);
  auto modules = NewFlag("modules", "List of enabled modules (comma separated)", values->modules);
  // Registry and set get the same flags, whose value objects `values` shares, so what is parsed
  // through either can be read there.
  for (const auto& f : {once, modules}) {
    (void)flags.registry().Add(f);
    (void)set->Add(f);
  }
  return set;
}

torva::cmd::TorvasRootCmd GenRootCmd(AgentFlags& flags, std::shared_ptr<torva::cmd::Hooks> hooks,
                                     RunFlagValues* values) {
  torva::cmd::Settings settings;
  settings.name = kName;
  settings.has_dashboards = true;
  settings.run_flags = NewRunFlags(flags, values);
  return torva::cmd::GenRootCmdWithSettings(std::move(settings), flags, std::move(hooks));
}

torva::cmd::TorvasRootCmd& RootCmd() { return Process().tree; }

const RunFlagValues& RunFlags() { return Process().values; }

}  // namespace kestrup::cmd
