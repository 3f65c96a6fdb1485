/*
 * Builds the agent's command tree and ties its commands to the work they start.
 * GenRootCmdWithSettings packs settings, flags and hooks into a TreeEnv, which the Gen functions
 * pass down and the handlers capture by copy. When a command runs, its handler looks up its hook,
 * wraps the call's data in a CommandContext and turns the returned status into an Outcome; version
 * and completion do their work without a hook. Settings and hooks are shared with the returned
 * tree, while the flags are only pointed to and must outlive it.
 */
#include "libtorva/cmd/root.h"

#include "fmt/format.h"
#include "libtorva/cmd/completion_script.h"
#include "libtorva/cmd/flag_kinds.h"
#include "libtorva/cmd/run_with.h"
#include "libtorva/version/version.h"

namespace torva::cmd {
namespace {

using platform::Status;

// What every handler of the tree shares.
struct TreeEnv {
  std::shared_ptr<Settings> settings;
  // Not owned. Handlers copy this pointer, so the AgentFlags object must live as long as the tree
  // built from it.
  AgentFlags* flags;
  // Handlers hold their own reference to this object, so a later hook must be assigned inside it.
  // Pointing TorvasRootCmd::hooks at another Hooks would leave the handlers reading the first one.
  std::shared_ptr<Hooks> hooks;
};

std::string NotAvailable(const Command& cmd) {
  return fmt::format("the command \"{}\" is not available in this build", cmd.CommandPath());
}

// A handler calling the hook `member` as it is when the command runs. With `reports_itself` the
// hook has written its own failure and an error only sets the exit status; otherwise the handler
// has RunWith's conventions.
Command::Handler HookHandler(const TreeEnv& env, Hook Hooks::*member, bool reports_itself) {
  // RunWith would print the error text a second time, so this branch does without it. An exception
  // thrown by the hook therefore also passes through this handler.
  if (reports_itself) {
    return
        [env, member](Command& cmd, const std::vector<std::string>& args, Streams& io) -> Outcome {
          const Hook& hook = (*env.hooks).*member;
          // Calling an empty std::function throws std::bad_function_call, so an unset hook is
          // reported before the call.
          if (!hook) {
            io.err << NotAvailable(cmd) << "\n";
            return Outcome::Exit(1);
          }
          // The context consists of references only and is valid just while the hook runs.
          CommandContext ctx{*env.settings, *env.flags, cmd, args, io};
          return hook(ctx).ok() ? Outcome::Done() : Outcome::Exit(1);
        };
  }
  return RunWith(
      [env, member](Command& cmd, const std::vector<std::string>& args, Streams& io) -> Status {
        const Hook& hook = (*env.hooks).*member;
        // RunWith writes this message and a line end, which gives the same output as the branch
        // above.
        if (!hook) return Status::Unsupported(NotAvailable(cmd));
        CommandContext ctx{*env.settings, *env.flags, cmd, args, io};
        return hook(ctx);
      });
}

std::unique_ptr<Command> NewCommand(std::string use, std::string short_help) {
  return std::make_unique<Command>(std::move(use), std::move(short_help));
}

std::unique_ptr<Command> HookCommand(const TreeEnv& env, std::string use, std::string short_help,
                                     Hook Hooks::*member, bool reports_itself = false) {
  auto c = NewCommand(std::move(use), std::move(short_help));
  c->set_handler(HookHandler(env, member, reports_itself));
  return c;
}

// Returns the flag so that the caller can still change it after it has joined the command, as
// GenSetupCmd does with `deprecated`.
std::shared_ptr<Flag> AddBool(Command& c, std::string name, std::string usage) {
  auto f = NewFlag(std::move(name), std::move(usage), std::make_shared<BoolValue>());
  (void)c.LocalFlags().Add(f);
  return f;
}

void AddString(Command& c, std::string name, std::string usage) {
  (void)c.LocalFlags().Add(
      NewFlag(std::move(name), std::move(usage), std::make_shared<StringValue>()));
}

std::unique_ptr<Command> GenVersionCmd(const TreeEnv& env) {
  auto c = NewCommand("version", "Show current version info");
  c->set_handler(RunWith([env](Command&, const std::vector<std::string>&, Streams& io) -> Status {
    const Settings& s = *env.settings;
    // An agent without a version of its own shows the framework's, so the same number then appears
    // twice: "kestrup version 7.8.0 (amd64), libtorva 7.8.0 [...]".
    std::string version = s.version.empty() ? version::GetDefaultVersion() : s.version;
    io.out << fmt::format("{} version {} ({}), libtorva {} [{} built {}]\n", s.name, version,
                          version::Arch(), version::GetDefaultVersion(), version::Commit(),
                          version::FormatBuildTime(version::BuildTime()));
    return Status::OK();
  }));
  return c;
}

std::unique_ptr<Command> GenCompletionCmd() {
  auto c = NewCommand("completion SHELL",
                      "Output shell completion code for the specified shell (bash and zsh only by "
                      "the moment)");
  c->set_hidden(true);
  c->set_handler([](Command& cmd, const std::vector<std::string>& args, Streams& io) -> Outcome {
    // Argument errors go to io.out like the script itself, so only the exit status tells a caller
    // which of the two it received.
    if (args.size() != 1) {
      io.out << "Expected one argument with the desired shell\n";
      return Outcome::Exit(1);
    }
    // The match is exact, so "BASH" is refused just as "fish" is.
    if (args[0] == "bash") {
      // Starting from the root when the command runs lets the script cover commands added after
      // this one, such as modules and generate.
      io.out << GenBashCompletion(*cmd.Root());
    } else if (args[0] == "zsh") {
      io.out << GenZshCompletion(*cmd.Root());
    } else {
      io.out << fmt::format("Unknown shell {}, only bash and zsh are available\n", args[0]);
      return Outcome::Exit(1);
    }
    return Outcome::Done();
  });
  return c;
}

std::unique_ptr<Command> GenSetupCmd(const TreeEnv& env) {
  auto c = HookCommand(env, "setup", "Setup index template, dashboards and ML jobs", &Hooks::setup);
  c->set_long_help(
      "This command does initial setup of the environment:\n\n"
      " * Index mapping template in Vaultix to ensure fields are mapped.\n"
      " * Dorvel dashboards (where available).\n"
      " * ML jobs (where available).");
  AddBool(*c, "dashboards", "Setup dashboards");
  AddBool(*c, "machine-learning", "Setup machine learning job configurations");
  AddBool(*c, "pipelines", "Setup Ingest pipelines");
  AddBool(*c, "index-management",
          "Setup all components related to Vaultix index management, including template, ilm "
          "policy and rollover alias");
  // With `deprecated` set the flag is left out of the setup help, and the text names the flag to
  // use in its place.
  AddBool(*c, "template", "Setup index template")->deprecated =
      "please use --index-management instead";
  AddBool(*c, "ilm-policy", "Setup ILM policy")->deprecated =
      "please use --index-management instead";
  return c;
}

std::unique_ptr<Command> GenExportCmd(const TreeEnv& env) {
  auto c = NewCommand("export", "Export current config or index template");
  c->AddCommand(
      HookCommand(env, "config", "Export current config to stdout", &Hooks::export_config));
  // The parent takes ownership and AddCommand returns a plain pointer to the child, through which
  // flags can still be added.
  Command* tmpl = c->AddCommand(
      HookCommand(env, "template", "Export index template to stdout", &Hooks::export_template));
  AddString(*tmpl, "vx.version", "Vaultix version");
  AddString(*tmpl, "dir",
            "Specify directory for printing template files. By default templates are printed to "
            "stdout.");
  AddBool(*tmpl, "noilm", "Generate template with ILM disabled");
  c->AddCommand(HookCommand(env, "index-pattern", "Export dorvel index pattern to stdout",
                            &Hooks::export_index_pattern));
  c->AddCommand(HookCommand(env, "dashboard", "Export defined dashboard to stdout",
                            &Hooks::export_dashboard));
  Command* ilm =
      c->AddCommand(HookCommand(env, "ilm-policy", "Export ILM policy", &Hooks::export_ilm_policy));
  AddString(*ilm, "vx.version", "Vaultix version");
  AddString(*ilm, "dir",
            "Specify directory for printing policy files. By default policies are printed to "
            "stdout.");
  return c;
}

std::unique_ptr<Command> GenTestCmd(const TreeEnv& env) {
  auto c = NewCommand("test", "Test config");
  c->AddCommand(HookCommand(env, "config", "Test configuration settings", &Hooks::test_config,
                            /*reports_itself=*/true));
  // The help text takes the agent's name while the tree is built, so a later change to the shared
  // settings does not reach it.
  c->AddCommand(HookCommand(
      env, "output",
      "Test " + env.settings->name + " can connect to the output by using the current settings",
      &Hooks::test_output, /*reports_itself=*/true));
  return c;
}

std::unique_ptr<Command> GenKeystoreCmd(const TreeEnv& env) {
  auto c = NewCommand("keystore", "Manage secrets keystore");
  Command* create =
      c->AddCommand(HookCommand(env, "create", "Create keystore", &Hooks::keystore_create));
  AddBool(*create, "force", "override the existing keystore");
  Command* add = c->AddCommand(HookCommand(env, "add", "Add secret", &Hooks::keystore_add));
  AddBool(*add, "stdin", "Use the stdin as the source of the secret");
  AddBool(*add, "force", "Override the existing key");
  c->AddCommand(HookCommand(env, "remove", "Remove secret", &Hooks::keystore_remove));
  c->AddCommand(HookCommand(env, "list", "List keystore", &Hooks::keystore_list));
  return c;
}

std::unique_ptr<Command> GenModulesCmd(const TreeEnv& env) {
  auto c = NewCommand("modules", "Manage configured modules");
  c->AddCommand(HookCommand(env, "list", "List modules", &Hooks::modules_list));
  // Only the first word names the command; the rest is usage text. No argument count is set here,
  // so an empty module list is for the hook to handle.
  c->AddCommand(HookCommand(env, "enable MODULE...", "Enable one or more given modules",
                            &Hooks::modules_enable));
  c->AddCommand(HookCommand(env, "disable MODULE...", "Disable one or more given modules",
                            &Hooks::modules_disable));
  return c;
}

std::unique_ptr<Command> GenGenerateCmd(const TreeEnv& env) {
  auto c = NewCommand("generate", "Generate Kestrup modules, filesets and fields.yml");
  c->AddCommand(
      HookCommand(env, "module [module]", "Generates a new module", &Hooks::generate_module));
  c->AddCommand(HookCommand(env, "fileset [module] [fileset]", "Generates a new fileset",
                            &Hooks::generate_fileset));
  c->AddCommand(HookCommand(env, "fields [module] [fileset]",
                            "Generates a new fields.yml file for fileset",
                            &Hooks::generate_fields));
  return c;
}

}  // namespace

bool CommandContext::BoolFlag(std::string_view name) const {
  // Own and inherited flags are joined in a local set, because a subcommand gets the global flags
  // only by inheritance.
  FlagSet all = command.OwnFlags();
  all.AddFlagSet(command.InheritedFlags());
  auto f = all.Lookup(name);
  // A string flag whose text happens to be "true" still gives false.
  if (!f || !f->value->IsBoolFlag()) return false;
  return f->value->String() == "true";
}

std::string CommandContext::StringFlag(std::string_view name) const {
  FlagSet all = command.OwnFlags();
  all.AddFlagSet(command.InheritedFlags());
  auto f = all.Lookup(name);
  // Accepts a flag of any type and gives its value as text, so a set boolean flag yields "true".
  return f ? f->value->String() : "";
}

TorvasRootCmd GenRootCmdWithSettings(Settings settings, AgentFlags& flags,
                                     std::shared_ptr<Hooks> hooks) {
  // Must come before the move into shared storage below, so that handlers and the returned tree
  // see the filled-in prefix.
  if (settings.index_prefix.empty()) settings.index_prefix = settings.name;
  TreeEnv env{std::make_shared<Settings>(std::move(settings)), &flags, std::move(hooks)};
  // Handlers copy env and dereference the hooks without a null check, so the replacement has to be
  // in place before the first handler is made.
  if (!env.hooks) env.hooks = std::make_shared<Hooks>();
  // The parameter has been moved from by now, so settings are read through this reference from
  // here on.
  const Settings& s = *env.settings;

  TorvasRootCmd tree;
  tree.settings = env.settings;
  tree.hooks = env.hooks;
  tree.root = NewCommand(s.name, "");
  if (auto c = flags.registry().Lookup("c")) {
    flags.config_files->SetDefault(s.name + ".yml", c.get());
  }

  auto run = HookCommand(env, "run", "Run " + s.name, &Hooks::run, /*reports_itself=*/true);
  // The run command has to be given its flags before the root takes them over below.
  for (const auto& f : flags.RunFlags()) (void)run->LocalFlags().Add(f);
  if (s.run_flags) run->LocalFlags().AddFlagSet(*s.run_flags);

  Command& root = *tree.root;
  // The root has a handler of its own over the same hook: a bare "kestrup" starts the agent as
  // "kestrup run" does, but the hook sees the command path "kestrup".
  root.set_handler(HookHandler(env, &Hooks::run, /*reports_itself=*/true));
  tree.run_cmd = root.AddCommand(std::move(run));
  tree.setup_cmd = root.AddCommand(GenSetupCmd(env));
  tree.version_cmd = root.AddCommand(GenVersionCmd(env));
  tree.completion_cmd = root.AddCommand(GenCompletionCmd());
  tree.export_cmd = root.AddCommand(GenExportCmd(env));
  tree.test_cmd = root.AddCommand(GenTestCmd(env));
  tree.keystore_cmd = root.AddCommand(GenKeystoreCmd(env));

  // Subcommands inherit persistent flags, which is why the help of "kestrup run" lists -E under
  // Global Flags.
  for (const auto& f : flags.GlobalFlags()) (void)root.PersistentFlags().Add(f);
  // Takes the flags that run holds at this moment. Moved above the lines that fill run, it would
  // leave a bare "kestrup --once" with an unknown flag.
  root.LocalFlags().AddFlagSet(tree.run_cmd->LocalFlags());

  (void)root.PersistentFlags().Add(flags.registry().Lookup("M"));
  if (s.run_flags) {
    // Of the run flags only `modules` is passed on to test and setup, so "kestrup test" does not
    // offer --once. Without such a flag both commands stay as they are.
    if (auto modules = s.run_flags->Lookup("modules")) {
      (void)tree.test_cmd->LocalFlags().Add(modules);
      (void)tree.setup_cmd->LocalFlags().Add(modules);
    }
  }
  // TorvasRootCmd keeps no pointer to these two. The order of the AddCommand calls shows in the
  // bash completion list, while the help text sorts by name.
  root.AddCommand(GenModulesCmd(env));
  root.AddCommand(GenGenerateCmd(env));
  return tree;
}

TorvasRootCmd GenRootCmdWithSettings(Settings settings) {
  // Trees built this way point to the same flags, so a value parsed through one is seen by the
  // others.
  return GenRootCmdWithSettings(std::move(settings), AgentFlags::Global(),
                                std::make_shared<Hooks>());
}

}  // namespace torva::cmd
