// The agent instance: identity, configuration, ownership of the data directory, logging, metrics,
// the pipeline and the collector, run until a stop is requested and torn down in reverse order.
#pragma once

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/cmd/agent_flags.h"
#include "libtorva/cmd/instance/torvaer.h"
#include "libtorva/cmd/root.h"
#include "libtorva/keystore/file_keystore.h"
#include "libtorva/publisher/client.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace torva::cmd::instance {

// The environment variable holding the keystore password; unset means the empty password.
inline constexpr const char* kKeystorePasswordEnv = "TORVA_KEYSTORE_PASSWORD";

// What the instance takes from the process besides the command tree's settings.
struct Environment {
  cmd::AgentFlags* flags = nullptr;  // the process-wide flags when null
  std::string argv0;                 // the program as invoked
  std::vector<std::string> args;     // the arguments after the program path
  PipelineLoader pipeline_loader;    // required by Run
  std::ostream* err = &std::cerr;    // where "Exiting: ..." and usage texts go
};

// The agent settings record, read from the top level of the merged tree.
struct AgentSettings {
  cfg::ConfigNamespace output;
  std::string name;
  int64_t max_procs = 0;
  cfg::Config seccomp, http, logging, keystore, monitoring, management;

  static void Describe(cfg::Record<AgentSettings>& r) {
    r.Field("output", &AgentSettings::output);
    r.Field("name", &AgentSettings::name);
    r.Field("max_procs", &AgentSettings::max_procs);
    r.Field("seccomp", &AgentSettings::seccomp);
    r.Field("http", &AgentSettings::http);
    r.Field("logging", &AgentSettings::logging);
    r.Field("keystore", &AgentSettings::keystore);
    r.Field("monitoring", &AgentSettings::monitoring);
    r.Field("management", &AgentSettings::management);
  }
};

// The marker a command returns when it has finished its work early and successfully.
platform::Status GracefulExit();
bool IsGracefulExit(const platform::Status& st);

class Torva {
 public:
  // Identity only (no configuration): fails when the host name cannot be read.
  static platform::Result<std::unique_ptr<Torva>> New(const cmd::Settings& settings);

  Info info;
  std::shared_ptr<publisher::Pipeline> publisher;  // set by CreateTorvaer
  cfg::ConfigNamespace output_config;              // the output namespace
  cfg::Config torva_config;                        // the agent's own section
  AgentSettings config;
  cfg::Config raw_config;  // the merged tree
  std::shared_ptr<keystore::FileKeystore> keystore;
  const cmd::Settings& settings() const { return settings_; }

  // Flag re-parse, HandleFlags, Load, paths, keystore, configuration options, the settings record,
  // logging and meta.json. A flag error on the re-parse ends the process with status 2.
  platform::Status InitWithSettings(const Environment& env);

  // Logs the system information, builds the pipeline through env.pipeline_loader, registers its
  // output reloader as "output" in the process-wide reload registry and calls the creator with
  // the agent's own section.
  platform::Result<std::unique_ptr<Torvaer>> CreateTorvaer(const Creator& creator,
                                                           const Environment& env);

 private:
  explicit Torva(cmd::Settings settings) : settings_(std::move(settings)) {}
  cmd::Settings settings_;
};

// NewTorva plus InitWithSettings.
platform::Result<std::unique_ptr<Torva>> NewInitializedTorva(const cmd::Settings& settings,
                                                             const Environment& env);

// The run command: the whole lifecycle, reported through HandleError.
platform::Status Run(const cmd::Settings& settings, const Creator& creator, const Environment& env);

// The test config command: initialises, builds the collector, prints "Config OK" on `out`.
platform::Status TestConfig(const cmd::Settings& settings, const Creator& creator,
                            const Environment& env, std::ostream& out);

// No error or the graceful-exit marker: OK. Anything else is logged at critical level and written
// to `err` as "Exiting: <err>", and returned.
platform::Status HandleError(const platform::Status& st, std::ostream& err);

}  // namespace torva::cmd::instance
