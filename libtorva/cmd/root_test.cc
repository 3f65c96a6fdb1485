/*
 * Checks the agent's command tree from the outside, by running argument lists and comparing exit
 * status, output and parsed flag values. Each Agent owns its flags, hooks, tree and output
 * streams, so cases do not see one another's state. Most tests walk a table and build a fresh
 * Agent per row, because the streams and flag values keep what an earlier run left in them. Hooks
 * are assigned after the tree is built, which also exercises their lookup at run time. The last
 * test goes past the tree and parses the flags directly.
 */
#include "libtorva/cmd/root.h"

#include <gtest/gtest.h>

#include <sstream>

namespace torva::cmd {
namespace {

using Args = std::vector<std::string>;

// The agent's tree over flags and hooks of its own, with a run flag set like the collector's.
struct Agent {
  // Declared before `tree` because the handlers keep a pointer to it: members are destroyed in
  // reverse order, so the tree goes first.
  AgentFlags flags;
  std::shared_ptr<Hooks> hooks = std::make_shared<Hooks>();
  // The test keeps these value objects so that it can read what a parse stored without looking up
  // the flag.
  std::shared_ptr<BoolValue> once = std::make_shared<BoolValue>();
  std::shared_ptr<StringValue> modules = std::make_shared<StringValue>();
  TorvasRootCmd tree;
  std::ostringstream out, err;
  // Refers to the two streams above and so has to be declared after them.
  Streams io{out, err};

  Agent() {
    Settings s;
    s.name = "kestrup";
    s.has_dashboards = true;
    s.run_flags = std::make_shared<FlagSet>("kestrup");
    // The same Flag object goes into the registry and into the run flags. The tree takes it from
    // the run flags, while the late parse at the end of these tests knows --once through the
    // registry.
    for (auto f : {NewFlag("once", "Run kestrup only once until all harvesters reach EOF", once),
                   NewFlag("modules", "List of enabled modules (comma separated)", modules)}) {
      (void)flags.registry().Add(f);
      (void)s.run_flags->Add(f);
    }
    tree = GenRootCmdWithSettings(std::move(s), flags, hooks);
  }
  // Output is appended to `out` and `err` and not cleared, so a second call on the same Agent
  // would add to the first one's text.
  Outcome Run(const Args& args) { return tree.Execute(args, io); }
};

TEST(AgentTreeTest, VersionLine) {
  Agent a;
  Outcome o = a.Run({"version"});
  EXPECT_TRUE(o.error.ok());
  EXPECT_EQ(o.exit_code, 0);
  // Settings has no version here, so both version fields show the framework's own.
  EXPECT_EQ(a.out.str(), "kestrup version 7.8.0 (amd64), libtorva 7.8.0 [unknown built unknown]\n");
}

// Runs each hook-backed command with only its own hook set. A command wired to another hook would
// find that one empty and end with status 1, so the table also catches mix-ups between neighbours.
TEST(AgentTreeTest, CommandsCallTheirHooksWithArgumentsAndFlags) {
  struct Case {
    Args args;
    Hook Hooks::*hook;
    std::string path;
    Args rest;
  };
  // The first two rows share one hook and differ in the command path. In the rows with flags,
  // `rest` shows that flags and their values are taken out of the arguments: "keystore add k
  // --stdin" leaves only "k".
  const Case cases[] = {
      {{}, &Hooks::run, "kestrup", {}},
      {{"run"}, &Hooks::run, "kestrup run", {}},
      {{"test", "config"}, &Hooks::test_config, "kestrup test config", {}},
      {{"test", "output"}, &Hooks::test_output, "kestrup test output", {}},
      {{"export", "config"}, &Hooks::export_config, "kestrup export config", {}},
      {{"export", "template", "--vx.version", "6.8.0"},
       &Hooks::export_template,
       "kestrup export template",
       {}},
      {{"export", "ilm-policy"}, &Hooks::export_ilm_policy, "kestrup export ilm-policy", {}},
      {{"export", "index-pattern"},
       &Hooks::export_index_pattern,
       "kestrup export index-pattern",
       {}},
      {{"export", "dashboard"}, &Hooks::export_dashboard, "kestrup export dashboard", {}},
      {{"keystore", "create", "--force"}, &Hooks::keystore_create, "kestrup keystore create", {}},
      {{"keystore", "add", "k", "--stdin"}, &Hooks::keystore_add, "kestrup keystore add", {"k"}},
      {{"keystore", "remove", "a", "b"},
       &Hooks::keystore_remove,
       "kestrup keystore remove",
       {"a", "b"}},
      {{"keystore", "list"}, &Hooks::keystore_list, "kestrup keystore list", {}},
      {{"setup", "--pipelines"}, &Hooks::setup, "kestrup setup", {}},
      {{"modules", "list"}, &Hooks::modules_list, "kestrup modules list", {}},
      {{"modules", "enable", "nginx"}, &Hooks::modules_enable, "kestrup modules enable", {"nginx"}},
      {{"modules", "disable", "nginx"},
       &Hooks::modules_disable,
       "kestrup modules disable",
       {"nginx"}},
      {{"generate", "module", "m"}, &Hooks::generate_module, "kestrup generate module", {"m"}},
      {{"generate", "fileset", "m", "f"},
       &Hooks::generate_fileset,
       "kestrup generate fileset",
       {"m", "f"}},
      {{"generate", "fields", "m", "f"},
       &Hooks::generate_fields,
       "kestrup generate fields",
       {"m", "f"}},
  };
  for (const auto& tc : cases) {
    Agent a;
    std::string called;
    Args got;
    (*a.hooks).*tc.hook = [&](const CommandContext& ctx) {
      called = ctx.command.CommandPath();
      // Copied because ctx.args is a reference that need not outlive the call.
      got = ctx.args;
      EXPECT_EQ(ctx.settings.name, "kestrup");
      return platform::Status::OK();
    };
    Outcome o = a.Run(tc.args);
    EXPECT_TRUE(o.error.ok()) << o.error.message();
    EXPECT_EQ(o.exit_code, 0) << tc.path;
    EXPECT_EQ(called, tc.path);
    EXPECT_EQ(got, tc.rest);
  }
}

// Both kinds of handler end with status 1; they differ in who writes the error text. An empty
// `err` means the tree added nothing to what the hook is expected to report.
TEST(AgentTreeTest, HookFailuresEndWithStatusOne) {
  struct Case {
    Args args;
    Hook Hooks::*hook;
    std::string err;  // what the tree itself writes
  };
  const Case cases[] = {
      // These hooks report their own failures.
      {{"run"}, &Hooks::run, ""},
      {{}, &Hooks::run, ""},
      {{"test", "config"}, &Hooks::test_config, ""},
      {{"test", "output"}, &Hooks::test_output, ""},
      // These have the error's text written for them.
      {{"export", "config"}, &Hooks::export_config, "hook failed\n"},
      {{"keystore", "list"}, &Hooks::keystore_list, "hook failed\n"},
      {{"setup"}, &Hooks::setup, "hook failed\n"},
  };
  for (const auto& tc : cases) {
    Agent a;
    (*a.hooks).*
        tc.hook = [](const CommandContext&) { return platform::Status::Error("hook failed"); };
    Outcome o = a.Run(tc.args);
    // A failed hook shows only in the exit status and not in Outcome::error, which the tests below
    // see filled for bad flags and unknown commands.
    EXPECT_TRUE(o.error.ok());
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(a.err.str(), tc.err);
  }
}

// The first three rows take the self-reporting path and "keystore add" goes through RunWith, so
// the single expected text proves that both paths word it alike.
TEST(AgentTreeTest, UnsetHooksFailClearly) {
  struct Case {
    Args args;
    std::string path;
  };
  const Case cases[] = {{{}, "kestrup"},
                        {{"run", "--once"}, "kestrup run"},
                        {{"test", "config"}, "kestrup test config"},
                        {{"keystore", "add", "k"}, "kestrup keystore add"}};
  for (const auto& tc : cases) {
    Agent a;
    Outcome o = a.Run(tc.args);
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(a.err.str(), "the command \"" + tc.path + "\" is not available in this build\n");
  }
}

// Covers the argument count, the exact match of the shell name and the start of each script.
TEST(AgentTreeTest, CompletionCommand) {
  struct Case {
    Args args;
    int exit_code;
    std::string out_prefix;
  };
  const Case cases[] = {
      {{"completion"}, 1, "Expected one argument with the desired shell\n"},
      {{"completion", "bash", "zsh"}, 1, "Expected one argument with the desired shell\n"},
      {{"completion", "fish"}, 1, "Unknown shell fish, only bash and zsh are available\n"},
      {{"completion", "BASH"}, 1, "Unknown shell BASH, only bash and zsh are available\n"},
      {{"completion", "bash"}, 0, "# bash completion for kestrup\n"},
      {{"completion", "zsh"}, 0, "#compdef kestrup\n"},
  };
  for (const auto& tc : cases) {
    Agent a;
    Outcome o = a.Run(tc.args);
    EXPECT_EQ(o.exit_code, tc.exit_code);
    // Scripts are long, so only their beginning is compared. substr stops at the end of a shorter
    // output, which then simply fails to match.
    EXPECT_EQ(a.out.str().substr(0, tc.out_prefix.size()), tc.out_prefix);
    // For an error the whole output must equal the message, which shows that no part of a script
    // follows it.
    if (tc.exit_code == 1) {
      EXPECT_EQ(a.out.str(), tc.out_prefix);
    }
  }
  Agent a;
  ASSERT_EQ(a.Run({"completion", "bash"}).exit_code, 0);
  // One sample of each kind: the subcommands of a nested command, global flags with a dot in the
  // name, a run flag and a one-letter flag.
  for (const char* word : {"\"kestrup keystore\") commands=\"create add remove list\"",
                           "--path.home", "--strict.perms", "--once", "-E"}) {
    EXPECT_NE(a.out.str().find(word), std::string::npos) << word;
  }
  // The hidden completion command is not offered.
  EXPECT_NE(a.out.str().find("\"kestrup\") commands=\"run setup version export test keystore "
                             "modules generate help\""),
            std::string::npos);
}

TEST(AgentTreeTest, RootHelpListsTheVisibleCommandsAndAllFlags) {
  Agent a;
  ASSERT_EQ(a.Run({"--help"}).exit_code, 0);
  const std::string help = a.out.str();
  // The commands are sorted by name here, unlike the order in which they are added. The "help"
  // entry appears although GenRootCmdWithSettings adds no such command.
  const std::string commands =
      "Available Commands:\n"
      "  export      Export current config or index template\n"
      "  generate    Generate Kestrup modules, filesets and fields.yml\n"
      "  help        Help about any command\n"
      "  keystore    Manage secrets keystore\n"
      "  modules     Manage configured modules\n"
      "  run         Run kestrup\n"
      "  setup       Setup index template, dashboards and ML jobs\n"
      "  test        Test config\n"
      "  version     Show current version info\n";
  EXPECT_NE(help.find("Usage:\n  kestrup [flags]\n  kestrup [command]\n\n" + commands),
            std::string::npos)
      << help;
  // These are searched one by one, so neither their order nor the exact column of the usage text
  // is fixed by the test.
  for (const char* line :
       {"  -E, --E setting=value", "  -c, --c string", "(default \"kestrup.yml\")",
        "--environment string", "set environment the Torva is run in (default \"default\")",
        "--strict.perms", "Strict permission checking on config files (default true)",
        "  -M, --M setting=value", "  -N, --N ", "--httpprof string", "--once ", "--modules string",
        "  -h, --help ", "help for kestrup"}) {
    EXPECT_NE(help.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(help.find("Global Flags:"), std::string::npos);  // the root's flags are its own
  EXPECT_EQ(help.find("completion"), std::string::npos);
}

// Looks for pieces of the help text that must be there and pieces that must not.
TEST(AgentTreeTest, SubcommandHelpShowsGlobalFlagsAndItsOwn) {
  struct Case {
    Args args;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The absent pieces carry the rules: test receives --modules but not --once, and setup hides its
  // deprecated flags. The completion row shows that a hidden command still answers -h.
  const Case cases[] = {
      {{"run", "-h"},
       {"Run kestrup\n\nUsage:\n  kestrup run [flags]\n", "--once", "--cpuprofile string",
        "Global Flags:\n  -E, --E setting=value"},
       {"Available Commands"}},
      {{"test", "--help"},
       {"Test config\n", "  config      Test configuration settings\n",
        "  output      Test kestrup can connect to the output by using the current settings\n",
        "--modules string"},
       {"--once"}},
      {{"setup", "-h"},
       {"This command does initial setup of the environment:", "--index-management",
        "--modules string"},
       {"--template", "--ilm-policy"}},
      {{"keystore", "add", "-h"},
       {"--stdin", "Use the stdin as the source of the secret", "Override the existing key"},
       {}},
      {{"export", "template", "-h"},
       {"--vx.version string", "Vaultix version", "--noilm", "--dir string"},
       {}},
      {{"completion", "-h"}, {"Usage:\n  kestrup completion SHELL [flags]\n"}, {}},
  };
  for (const auto& tc : cases) {
    Agent a;
    Outcome o = a.Run(tc.args);
    // Asking for help counts as success, and no hook has to be set for it.
    EXPECT_EQ(o.exit_code, 0);
    for (const auto& p : tc.present) EXPECT_NE(a.out.str().find(p), std::string::npos) << p;
    for (const auto& p : tc.absent) EXPECT_EQ(a.out.str().find(p), std::string::npos) << p;
  }
}

TEST(AgentTreeTest, GlobalFlagsReachTheirValues) {
  Agent a;
  // Without a run hook the root command would end with status 1 even though the flags parsed.
  a.hooks->run = [](const CommandContext&) { return platform::Status::OK(); };
  Outcome o = a.Run({"-c",
                     "a.yml",
                     "--c",
                     "b.yml",
                     "-c",
                     "a.yml",
                     "-d",
                     "publish,harvester",
                     "-d",
                     "input",
                     "-e",
                     "-v",
                     "--environment",
                     "WINDOWS_SERVICE",
                     "-E",
                     "output.http.hosts=[x]",
                     "--path.data",
                     "/d",
                     "--strict.perms=false",
                     "-M",
                     "nginx.access.enabled=true",
                     "-N",
                     "--once",
                     "--modules",
                     "nginx",
                     "--httpprof",
                     ":6060"});
  ASSERT_TRUE(o.error.ok()) << o.error.message();
  ASSERT_EQ(o.exit_code, 0);
  // -c and --c are the same flag. The three uses give a.yml, b.yml, a.yml; the repeated name is
  // dropped, and the default kestrup.yml is gone once a file is given.
  EXPECT_EQ(a.flags.config_files->List(), (Args{"a.yml", "b.yml"}));
  // A comma separates selectors within one -d, and a further -d adds to the list, so two uses give
  // three entries.
  EXPECT_EQ(a.flags.DebugSelectors(), (Args{"publish", "harvester", "input"}));
  EXPECT_TRUE(a.flags.log_to_stderr->value());
  EXPECT_TRUE(a.flags.log_info->value());
  EXPECT_EQ(a.flags.environment->value(), Environment::kWindowsService);
  const cfg::Config& e = a.flags.overwrites->Config();
  // The value "[x]" is read as a list, hence the index 0.
  EXPECT_EQ(e.String("output.http.hosts", 0).value_or(""), "x");
  // --path.data lands in the same overwrites as -E, under its own name.
  EXPECT_EQ(e.String("path.data").value_or(""), "/d");
  EXPECT_FALSE(a.flags.strict_perms->value());
  EXPECT_TRUE(a.flags.module_overwrites->Config().Bool("nginx.access.enabled").value_or(false));
  // -M settings are kept apart from those of -E, so the module key must not turn up here.
  EXPECT_FALSE(e.Has("nginx"));
  EXPECT_TRUE(a.flags.no_publish->value());
  EXPECT_TRUE(a.once->value());
  EXPECT_EQ(a.modules->value(), "nginx");
  EXPECT_EQ(a.flags.httpprof->value(), ":6060");
}

// Nothing is run here: the values are those left by building the tree, including the config file
// name and index prefix derived from the agent's name.
TEST(AgentTreeTest, DefaultsWithoutFlags) {
  Agent a;
  EXPECT_EQ(a.flags.config_files->List(), Args{"kestrup.yml"});
  EXPECT_TRUE(a.flags.DebugSelectors().empty());
  EXPECT_TRUE(a.flags.strict_perms->value());
  EXPECT_EQ(a.flags.environment->String(), "default");
  EXPECT_EQ(a.tree.settings->index_prefix, "kestrup");
}

// Parsing errors come back in Outcome::error and are also written to the error stream after
// "Error: ".
TEST(AgentTreeTest, BadEnvironmentAndUnknownCommand) {
  Agent a;
  Outcome o = a.Run({"--environment", "service"});
  EXPECT_EQ(o.error.message(),
            "invalid argument \"service\" for \"--environment\" flag: 'service' is not supported");
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(a.err.str().rfind("Error: invalid argument", 0), 0u);

  Agent b;
  o = b.Run({"foo"});
  EXPECT_EQ(o.error.message(), "unknown command \"foo\" for \"kestrup\"");
  EXPECT_EQ(b.err.str(),
            "Error: unknown command \"foo\" for \"kestrup\"\nRun 'kestrup --help' for usage.\n");

  // A setting glued to -E is a long flag after normalisation, and no such flag exists.
  Agent c;
  // Run does not normalise its arguments, so the test passes the form that NormalizeArgs makes of
  // "-Ea=b".
  o = c.Run({"--Ea=b"});
  EXPECT_EQ(o.error.message(), "unknown flag: --Ea");
}

// Parses the same words a second time through the flags alone, which stops at the first word that
// is not a flag.
TEST(AgentTreeTest, LateParseRereadsFlagsBeforeTheCommandOnly) {
  Agent a;
  a.hooks->run = [](const CommandContext&) { return platform::Status::OK(); };
  const Args args = {"-c", "a.yml", "-E", "x=1", "run", "-c", "b.yml"};
  ASSERT_EQ(a.Run(args).exit_code, 0);
  ASSERT_TRUE(a.flags.ParseLate(args).ok());
  // Run has already stored a.yml and b.yml. The late parse reads a.yml again, which adds no
  // duplicate, and never reaches the -c after "run".
  EXPECT_EQ(a.flags.config_files->List(), (Args{"a.yml", "b.yml"}));

  std::ostringstream err;
  // An unknown flag before the command gives status 2, with the error first and the usage text
  // after it.
  EXPECT_EQ(a.flags.ParseLateOrUsage({"--nope", "run"}, "kestrup", err), 2);
  EXPECT_EQ(err.str().rfind("unknown flag: --nope\nUsage of kestrup:\n", 0), 0u);
  EXPECT_NE(err.str().find("--path.home string"), std::string::npos);
  std::ostringstream quiet;
  // The unknown flag now follows "run" and is not read, so the result is 0 and nothing is written.
  EXPECT_EQ(a.flags.ParseLateOrUsage({"--once", "run", "--nope"}, "kestrup", quiet), 0);
  EXPECT_EQ(quiet.str(), "");
}

}  // namespace
}  // namespace torva::cmd
