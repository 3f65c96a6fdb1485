/*
 * Carries out the agent's commands: run, test config, test output, export config and the keystore
 * commands. InstallActions binds them to the hooks of the command tree; when a hook fires, its
 * action combines the long-lived ActionEnv with the CommandContext of that invocation. Run and
 * test config delegate to the lifecycle code, while the others initialise an instance themselves
 * and work on its parts. Failures come back as a Status whose message is worded for the user.
 */
#include "libtorva/cmd/instance/actions.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "libtorva/cmd/instance/prompt.h"
#include "libtorva/cmd/instance/testable.h"
#include "libtorva/outputs/registry.h"

namespace torva::cmd::instance {
namespace {

using platform::Status;

// `flags` and `err` point at objects reached through `ctx`, so the result must not be used after
// the command's context is gone.
Environment MakeEnvironment(const ActionEnv& env, const cmd::CommandContext& ctx) {
  Environment e;
  e.flags = &ctx.flags;
  e.argv0 = env.argv0;
  e.args = env.args;
  e.pipeline_loader = env.pipeline_loader;
  e.err = &ctx.io.err;
  return e;
}

// The reverse search stops at the last non-blank character and base() gives the position just
// after it, so " a b " becomes "a b". Text made up of blanks is already empty after the first
// erase, and the second then removes nothing.
std::string Trim(std::string s) {
  auto blank = [](unsigned char ch) { return std::isspace(ch) != 0; };
  s.erase(s.begin(), std::find_if_not(s.begin(), s.end(), blank));
  s.erase(std::find_if_not(s.rbegin(), s.rend(), blank).base(), s.end());
  return s;
}

// The keystore of an initialised instance; "error initializing torva: <err>" on failure.
platform::Result<std::shared_ptr<keystore::FileKeystore>> InstanceKeystore(
    const ActionEnv& env, const cmd::CommandContext& ctx) {
  // The caller gets a shared pointer, so the keystore outlives the instance it was taken from.
  auto t = NewInitializedTorva(ctx.settings, MakeEnvironment(env, ctx));
  if (!t.ok())
    return Status(t.status().code(), "error initializing torva: " + t.status().message());
  return (*t)->keystore;
}

// Dereferences env.in, which must not be null; it defaults to std::cin.
Console ConsoleOf(const ActionEnv& env, const cmd::CommandContext& ctx) {
  return Console{*env.in, ctx.io.out, env.in_fd};
}

}  // namespace

Status RunAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  return Run(ctx.settings, env.creator, MakeEnvironment(env, ctx));
}

Status TestConfigAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  return TestConfig(ctx.settings, env.creator, MakeEnvironment(env, ctx), ctx.io.out);
}

Status TestOutputAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  auto t = NewInitializedTorva(ctx.settings, MakeEnvironment(env, ctx));
  if (!t.ok()) {
    ctx.io.err << "Error initializing torva: " << t.status().message() << "\n";
    return t.status();
  }
  Torva& torva = **t;
  auto group = outputs::GlobalRegistry().Load(nullptr, nullptr, torva.output_config.Name(),
                                              torva.output_config.Config(), torva.info);
  if (!group.ok()) {
    ctx.io.err << "Error initializing output: " << group.status().message() << "\n";
    return group.status();
  }
  // Clients are tested in order, and the first one that fails or can't be tested ends the command.
  // A group without clients passes.
  for (const auto& client : group->clients) {
    auto* testable = dynamic_cast<Testable*>(client.get());
    if (testable == nullptr) {
      ctx.io.out << torva.output_config.Name() << " output doesn't support testing\n";
      return Status::Unsupported("output doesn't support testing");
    }
    // A new driver for each client, so failed() speaks for that client alone.
    ConsoleTestDriver driver(ctx.io.out);
    testable->Test(driver);
    if (driver.failed()) return Status::Error("output test failed");
  }
  return Status::OK();
}

Status ExportConfigAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  // A copy, because the context is const and the switched-off resolver should affect this command
  // alone.
  cmd::Settings settings = ctx.settings;
  settings.disable_config_resolver = true;
  auto t = NewInitializedTorva(settings, MakeEnvironment(env, ctx));
  if (!t.ok()) {
    return Status(t.status().code(),
                  fmt::format("Failed to initialize 'export' command: {}.", t.status().message()));
  }
  auto value = (*t)->raw_config.ToValue();
  if (!value.ok()) {
    return Status(value.status().code(),
                  fmt::format("Error unpacking config: {}.", value.status().message()));
  }
  std::string yaml;
  // ValueToYAML can throw, while actions report through Status, so the exception is converted
  // here. The text is built completely before any of it is printed.
  try {
    yaml = cfg::ValueToYAML(*value);
  } catch (const std::exception& e) {
    return Status::Error(fmt::format("Error converting config to YAML format: {}.", e.what()));
  }
  ctx.io.out << yaml;
  ctx.io.out.flush();
  return Status::OK();
}

Status KeystoreCreateAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  SKARVEL_ASSIGN_OR_RETURN(auto ks, InstanceKeystore(env, ctx));
  // The question is needed just when a stored keystore would be replaced without --force.
  if (!ks->IsPersisted() || ctx.BoolFlag("force")) {
    Status st = ks->Create(true);
    if (!st.ok()) return Status(st.code(), "Error creating the keystore: " + st.message());
  } else {
    Console console = ConsoleOf(env, ctx);
    if (!PromptYesNo(console, "A keystore already exists, Overwrite?", false)) {
      ctx.io.out << "Exiting without creating keystore.\n";
      // Declining counts as success here, whereas in KeystoreAddAction refusing to create a
      // missing keystore returns Cancelled.
      return Status::OK();
    }
    Status st = ks->Create(true);
    if (!st.ok()) return Status(st.code(), "error creating the keystore: " + st.message());
  }
  ctx.io.out << "Created " << ctx.settings.name << " keystore\n";
  return Status::OK();
}

Status KeystoreAddAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  // The arguments are checked before the keystore is opened, so a usage mistake is reported
  // without initialising an instance.
  if (ctx.args.empty()) return Status::Invalid("failed to create the secret: no key provided");
  if (ctx.args.size() > 1) {
    return Status::Invalid(fmt::format(
        "could not create secret for: [{}], you can only provide one key per invocation",
        fmt::join(ctx.args, " ")));
  }
  SKARVEL_ASSIGN_OR_RETURN(auto ks, InstanceKeystore(env, ctx));
  const bool force = ctx.BoolFlag("force");
  const bool from_stdin = ctx.BoolFlag("stdin");
  Console console = ConsoleOf(env, ctx);
  if (!ks->IsPersisted()) {
    if (!force &&
        !PromptYesNo(console, "The keystore does not exist. Do you want to create it?", false)) {
      return Status::Cancelled("exiting without creating keystore");
    }
    Status st = ks->Create(force);
    if (!st.ok()) return Status(st.code(), "could not create keystore, error: " + st.message());
    ctx.io.out << "Created keystore\n";
  }
  // Trimmed here as in KeystoreRemoveAction, so a key given with blanks around it is found again
  // under the same name.
  const std::string key = Trim(ctx.args[0]);
  // A successful Retrieve means that the key is taken; --force skips the whole check.
  if (ks->Retrieve(key).ok() && !force) {
    // With --stdin the input stream carries the secret, and a question would read its answer from
    // that same stream, so an existing key is an error instead.
    if (from_stdin) {
      return Status::Exists(fmt::format(
          "the settings {} already exist in the keystore use `--force` to replace it", key));
    }
    if (!PromptYesNo(console, fmt::format("Setting {} already exists, Overwrite?", key), false)) {
      ctx.io.out << "Exiting without modifying keystore.\n";
      return Status::OK();
    }
  }
  keystore::SecureString value;
  if (from_stdin) {
    auto all = ReadAll(*env.in);
    if (!all.ok()) return Status::Error("could not read input from stdin");
    value = std::move(all).value();
  } else {
    ctx.io.out << "Enter value for " << key << ": ";
    // The prompt has no line end, so without a flush it could stay in the buffer while the program
    // waits for input.
    ctx.io.out.flush();
    auto line = ReadSecretLine(console);
    if (!line.ok()) {
      return Status::Error("could not read value from the input, error: " +
                           line.status().message());
    }
    value = std::move(line).value();
    ctx.io.out << "\n";
  }
  // Store changes the keystore object; success is reported after Save has returned OK.
  ks->Store(key, std::move(value));
  Status st = ks->Save();
  if (!st.ok()) return Status(st.code(), "fail to save the keystore: " + st.message());
  ctx.io.out << "Successfully updated the keystore\n";
  return Status::OK();
}

Status KeystoreRemoveAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  if (ctx.args.empty()) return Status::Invalid("you must supply at least one key to remove");
  SKARVEL_ASSIGN_OR_RETURN(auto ks, InstanceKeystore(env, ctx));
  if (!ks->IsPersisted()) {
    return Status::NotFound("the keystore doesn't exist. Use the 'create' command to create one");
  }
  // Each key is saved before the next is looked at. For "a missing b", `a` is gone for good,
  // "missing" ends the command with NotFound and `b` stays. A key named twice fails the second
  // time for the same reason.
  for (const std::string& arg : ctx.args) {
    const std::string key = Trim(arg);
    if (!ks->Retrieve(key).ok()) {
      return Status::NotFound(fmt::format("could not find key '{}' in the keystore", key));
    }
    ks->Delete(key);
    Status st = ks->Save();
    if (!st.ok()) {
      return Status(st.code(),
                    fmt::format("could not update the keystore with the changes, key: {}, "
                                "error: {}",
                                key, st.message()));
    }
    ctx.io.out << "successfully removed key: " << key << "\n";
  }
  return Status::OK();
}

// Prints the keys, one per line, without their values; an empty keystore prints nothing and
// succeeds.
Status KeystoreListAction(const ActionEnv& env, const cmd::CommandContext& ctx) {
  SKARVEL_ASSIGN_OR_RETURN(auto ks, InstanceKeystore(env, ctx));
  for (const std::string& key : ks->List()) ctx.io.out << key << "\n";
  return Status::OK();
}

void InstallActions(cmd::Hooks& hooks, ActionEnv env) {
  // One immutable copy serves all the hooks. Each hook holds a share of it, so it lives as long as
  // the last hook and the caller's own variable may go away.
  auto shared = std::make_shared<const ActionEnv>(std::move(env));
  auto bind = [shared](Status (*action)(const ActionEnv&, const cmd::CommandContext&)) {
    return [shared, action](const cmd::CommandContext& ctx) { return action(*shared, ctx); };
  };
  hooks.run = bind(&RunAction);
  hooks.test_config = bind(&TestConfigAction);
  hooks.test_output = bind(&TestOutputAction);
  hooks.export_config = bind(&ExportConfigAction);
  hooks.keystore_create = bind(&KeystoreCreateAction);
  hooks.keystore_add = bind(&KeystoreAddAction);
  hooks.keystore_remove = bind(&KeystoreRemoveAction);
  hooks.keystore_list = bind(&KeystoreListAction);
}

}  // namespace torva::cmd::instance
