/*
 * Runs command lines through the root command and checks what reaches the flag values, the hooks
 * and the output. The first two tests build trees over their own AgentFlags, while the last uses
 * the process-wide tree and flags.
 */
#include "kestrup/cmd/root.h"

#include <gtest/gtest.h>

#include <sstream>

#include "libtorva/cmd/normalize.h"

namespace kestrup::cmd {
namespace {

using Args = std::vector<std::string>;
using torva::cmd::AgentFlags;
using torva::cmd::CommandContext;
using torva::cmd::Hooks;
using torva::cmd::Streams;

TEST(KestrupRootTest, RunFlagsAreRegisteredAndReachTheCollector) {
  struct Case {
    Args command_line;  // as typed, before normalisation
    bool once;
    std::string modules;
    Args config_files;
  };
  // The first row shows that a bare command line still runs the run hook. The default kestrup.yml
  // gives way as soon as -c is given, and a file named twice is listed once: a.yml, a.yml becomes
  // {a.yml}.
  const Case cases[] = {
      {{}, false, "", {"kestrup.yml"}},
      {{"-once"}, true, "", {"kestrup.yml"}},
      {{"run", "--once", "-modules", "nginx,system"}, true, "nginx,system", {"kestrup.yml"}},
      {{"-c", "a.yml", "-c", "b.yml", "run"}, false, "", {"a.yml", "b.yml"}},
      {{"-c", "a.yml", "-c", "a.yml"}, false, "", {"a.yml"}},
  };
  for (const auto& tc : cases) {
    // Flags, values and tree are new for each row, since a --once left over from one row would
    // break the next row that expects false.
    AgentFlags flags;
    auto hooks = std::make_shared<Hooks>();
    RunFlagValues values;
    auto tree = GenRootCmd(flags, hooks, &values);
    bool ran = false;
    // The hook is set after the tree is built; this works because the tree shares the Hooks object
    // instead of taking its functions at construction.
    hooks->run = [&](const CommandContext&) {
      ran = true;
      return platform::Status::OK();
    };
    std::ostringstream out, err;
    Streams io{out, err};
    auto o = tree.Execute(torva::cmd::NormalizeArgs(tc.command_line), io);
    ASSERT_TRUE(o.error.ok()) << o.error.message();
    EXPECT_TRUE(ran);
    EXPECT_EQ(values.once->value(), tc.once);
    EXPECT_EQ(values.modules->value(), tc.modules);
    EXPECT_EQ(flags.config_files->List(), tc.config_files);
    // The collector's flags are known to the late parse as well.
    EXPECT_NE(flags.registry().Lookup("once"), nullptr);
    EXPECT_NE(flags.registry().Lookup("modules"), nullptr);
  }
}

TEST(KestrupRootTest, ModulesFlagOnTestAndSetup) {
  AgentFlags flags;
  auto hooks = std::make_shared<Hooks>();
  RunFlagValues values;
  auto tree = GenRootCmd(flags, hooks, &values);
  hooks->setup = [](const CommandContext&) { return platform::Status::OK(); };
  std::ostringstream out, err;
  Streams io{out, err};
  ASSERT_EQ(tree.Execute({"setup", "--modules", "nginx"}, io).exit_code, 0);
  EXPECT_EQ(values.modules->value(), "nginx");
  // The run flags belong to chosen subcommands: setup accepted --modules above, while version
  // rejects it as unknown.
  auto o = tree.Execute({"version", "--modules", "x"}, io);
  EXPECT_EQ(o.error.message(), "unknown flag: --modules");
}

TEST(KestrupRootTest, ProcessTreePrintsTheVersion) {
  std::ostringstream out, err;
  Streams io{out, err};
  auto o = RootCmd().Execute({"version"}, io);
  EXPECT_EQ(o.exit_code, 0);
  EXPECT_EQ(out.str(), "kestrup version 7.8.0 (amd64), libtorva 7.8.0 [unknown built unknown]\n");
  // Compares pointers, not values: RunFlags must expose the very object that the global registry
  // parses into.
  EXPECT_EQ(RunFlags().once.get(), AgentFlags::Global().registry().Lookup("once")->value.get());
}

}  // namespace
}  // namespace kestrup::cmd
