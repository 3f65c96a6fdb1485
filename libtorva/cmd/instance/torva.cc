/*
 * Takes the agent from its command line to a running collector and back down. Run creates the
 * instance, registers its identity metrics and hands over to Launch, whose status goes through
 * HandleError. InitWithSettings has to come before CreateTorvaer, which reads the output, merged
 * tree and identity it fills in. Launch puts the data lock, profiling, stats endpoint, metrics log
 * and signal handling around those two calls, adding a cleanup as each resource is acquired.
 * TestConfig takes the same two steps but stops short of running the collector.
 */
#include "libtorva/cmd/instance/torva.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>

#include "libtorva/api/server.h"
#include "libtorva/cfgfile/cfgfile.h"
#include "libtorva/cfgfile/reload_registry.h"
#include "libtorva/cmd/instance/cleanups.h"
#include "libtorva/cmd/instance/datalock.h"
#include "libtorva/cmd/instance/identity.h"
#include "libtorva/cmd/instance/logging_settings.h"
#include "libtorva/cmd/instance/meta.h"
#include "libtorva/cmd/instance/metrics.h"
#include "libtorva/cmd/instance/sysinfo.h"
#include "libtorva/common/procs.h"
#include "libtorva/keystore/factory.h"
#include "libtorva/logp/config.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/monitoring/report/log/reporter.h"
#include "libtorva/paths/paths.h"
#include "libtorva/service/profiling.h"
#include "libtorva/service/signals.h"

namespace torva::cmd::instance {
namespace {

using platform::Status;

constexpr char kGracefulExit[] = "graceful exit";

cmd::AgentFlags& FlagsOf(const Environment& env) {
  return env.flags ? *env.flags : cmd::AgentFlags::Global();
}

struct KeystoreRecord {
  std::string path;
  static void Describe(cfg::Record<KeystoreRecord>& r) { r.Field("path", &KeystoreRecord::path); }
};

// A nil section leaves rec.path empty; the factory receives that path together with the default
// one under the data directory. This reads paths::Paths(), so the paths must be initialised first.
platform::Result<std::shared_ptr<keystore::FileKeystore>> OpenKeystore(const cfg::Config& section,
                                                                       const std::string& name) {
  KeystoreRecord rec;
  if (!section.IsNil()) {
    Status st = section.Unpack(&rec);
    if (!st.ok()) return keystore::KeystoreSettingsError(st);
  }
  const char* pw = std::getenv(kKeystorePasswordEnv);
  return keystore::Factory(keystore::KeystoreSettings{rec.path},
                           keystore::DefaultKeystorePath(paths::Paths().data, name),
                           keystore::SecureString(pw ? std::string_view(pw) : ""));
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void InstallConfigDebugHooks() {
  cfg::SetDebugHooks(
      cfg::DebugHooks{[](std::string_view selector) { return logp::IsDebug(selector); },
                      [](std::string_view selector, std::string_view message) {
                        logp::Debug(selector, "{}", message);
                      }});
}

// Metrics logging is on unless the setting reads as false: a missing or unreadable value counts as
// enabled.
bool MetricsLogEnabled(const cfg::Config& raw) {
  auto enabled = raw.Bool("logging.metrics.enabled");
  return !enabled.ok() || *enabled;
}

}  // namespace

Status GracefulExit() { return Status(platform::Code::kCancelled, kGracefulExit); }
// Both code and message must match, so a kCancelled status from elsewhere is still reported as an
// error.
bool IsGracefulExit(const Status& st) {
  return st.code() == platform::Code::kCancelled && st.message() == kGracefulExit;
}

platform::Result<std::unique_ptr<Torva>> Torva::New(const cmd::Settings& settings) {
  std::unique_ptr<Torva> t(new Torva(settings));
  SKARVEL_ASSIGN_OR_RETURN(t->info,
                           NewInfo(settings.name, settings.index_prefix, settings.version));
  return t;
}

Status Torva::InitWithSettings(const Environment& env) {
  cmd::AgentFlags& flags = FlagsOf(env);
  int code = flags.ParseLateOrUsage(env.args, env.argv0, *env.err);
  if (code != 0) {
    env.err->flush();
    // std::exit does not unwind the stack, so cleanups registered in Launch do not run on this
    // path; the usage text is therefore flushed first.
    std::exit(code);
  }
  cfgfile::Loader& loader = cfgfile::Global();
  cfgfile::LoadFlags lf;
  lf.config_files = flags.config_files->List();
  lf.overwrites = flags.overwrites->Config();
  lf.home_path = flags.path_home->String();
  lf.config_path = flags.path_config->String();
  lf.strict_perms = flags.strict_perms->value();
  loader.set_flags(std::move(lf));
  InstallConfigDebugHooks();
  SKARVEL_RETURN_IF_ERROR(loader.HandleFlags(env.argv0));

  auto merged = loader.Load();
  if (!merged.ok()) return merged.status().Wrap("error loading config file");
  // Paths come before the keystore, logging and meta.json, which take their locations from
  // paths::Paths().
  SKARVEL_RETURN_IF_ERROR(paths::InitPathsFromConfig(*merged));

  // The keystore has to be open before the resolver below can wrap it, so its own section is read
  // ahead of the SetConfigOpts call that makes keystore lookups available.
  cfg::Config ks_section;
  if (merged->Has("keystore")) {
    auto child = merged->Child("keystore");
    if (!child.ok()) return keystore::KeystoreSettingsError(child.status());
    ks_section = *child;
  }
  auto ks = OpenKeystore(ks_section, info.torva);
  if (!ks.ok()) return ks.status().Wrap("could not initialize the keystore");
  keystore = *ks;

  // These options are set before raw_config is unpacked, so that the settings record is read with
  // them in place.
  if (settings_.disable_config_resolver) {
    cfg::SetConfigOpts({cfg::PathSep("."), cfg::ResolveNOOP()});
  } else {
    cfg::SetConfigOpts({cfg::PathSep("."), cfg::Resolve(keystore::ResolverWrap(keystore)),
                        cfg::ResolveEnv(), cfg::VarExp()});
  }

  raw_config = *merged;
  Status st = raw_config.Unpack(&config);
  if (!st.ok()) return st.Wrap("error unpacking config data");
  // A configured name replaces info.name only; info.torva stays the same and goes on naming the
  // keystore, the log, the data lock and the agent's own section.
  if (!config.name.empty()) info.name = config.name;
  output_config = config.output;

  logp::Flags lflags{flags.log_to_stderr->value(), flags.log_info->value(),
                     flags.debug_selectors->List()};
  st = logp::Logging(info.torva, flags.environment->String(), paths::Paths().logs, lflags,
                     [this](logp::Config* c) { return UnpackLogging(config.logging, c); });
  if (!st.ok()) return st.Wrap("error initializing logging");

  logp::Info("{}", paths::Paths().String());
  SKARVEL_RETURN_IF_ERROR(LoadMeta(paths::JoinPath(paths::Paths().data, "meta.json"), &info.id));
  logp::Info("Torva ID: {}", UUIDString(info.id));

  if (config.max_procs > 0) {
    // The agent's own worker pool (the harvesters' shared step pool) is sized by it; tasks with
    // threads of their own, such as the output workers, are not pooled.
    const int n = static_cast<int>(std::min<int64_t>(config.max_procs, 4096));
    common::SetMaxProcs(n);
    logp::Info("max_procs is {}: the harvesters' shared pool is sized to it", n);
  }

  // Central management is inert in this build: never enabled, any configuration accepted.
  const std::string own = Lower(info.torva);
  auto section = raw_config.Has(own) ? raw_config.Child(own) : cfg::Config::New();
  torva_config = section.ok() ? *section : cfg::Config::New();
  return Status::OK();
}

platform::Result<std::unique_ptr<Torvaer>> Torva::CreateTorvaer(const Creator& creator,
                                                                const Environment& env) {
  LogSystemInfo(info, paths::Paths());
  logp::Info("Setup Torva: {}; Version: {}", info.torva, info.version);
  monitoring::Registry* stats = monitoring::Default();
  // The lookup comes first so that a second call in the same process reuses the "libtorva"
  // registry.
  if (!stats->GetRegistry("libtorva")) (void)stats->NewRegistry("libtorva");
  RegisterProcessMetrics(stats, info);
  logp::Debug("torva", "Initializing output plugins");
  // Checked before the loader runs, so a configuration without outputs ends with this message and
  // not with a publisher error.
  if (!output_config.IsSet()) {
    static constexpr char kNoOutputs[] =
        "No outputs are defined. Please define one under the output section.";
    logp::Info("{}", kNoOutputs);
    return Status::Invalid(kNoOutputs);
  }
  if (!env.pipeline_loader) {
    return Status::Unsupported("error initializing publisher: no pipeline loader is installed");
  }
  PipelineSettings ps{raw_config, FlagsOf(env).no_publish->value()};
  auto loaded = env.pipeline_loader(output_config, info, ps);
  if (!loaded.ok()) return loaded.status().Wrap("error initializing publisher");
  publisher = loaded->pipeline;
  if (loaded->output_reloader) {
    // The reloader is null when the pipeline cannot change its output; then nothing is registered
    // under "output".
    SKARVEL_RETURN_IF_ERROR(cfgfile::Registry().Register("output", loaded->output_reloader));
  }
  if (!creator) return Status::Unsupported("no collector creator is installed");
  return creator(*this, torva_config);
}

platform::Result<std::unique_ptr<Torva>> NewInitializedTorva(const cmd::Settings& settings,
                                                             const Environment& env) {
  SKARVEL_ASSIGN_OR_RETURN(auto t, Torva::New(settings));
  SKARVEL_RETURN_IF_ERROR(t->InitWithSettings(env));
  return t;
}

namespace {

// A present `http` section starts the stats endpoint unless it sets `enabled: false`.
bool StatsEndpointEnabled(const cfg::Config& http) { return http.Enabled(); }

// Cleanups run in reverse order of their registration. The log sync is added first so that it
// comes last, after "stopped." and any unlock error have been logged. An early return undoes just
// the steps that were reached.
Status Launch(Torva& t, const Creator& creator, const Environment& env, const IdentityVars& ids) {
  Cleanups cleanups;
  const std::string name = t.info.torva;
  cleanups.Add([] { (void)logp::Sync(); });
  cleanups.Add([name] { logp::Info("{} stopped.", name); });

  SKARVEL_RETURN_IF_ERROR(t.InitWithSettings(env));

  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<platform::FileLock> lock,
                           LockDataPath(paths::Paths().data, name));
  // The lambda's copy of the shared pointer keeps the lock held until this cleanup runs.
  // Profiling, the API server, the reporter and signal handling are added later, so they are shut
  // down while the data path is still locked.
  cleanups.Add([lock] {
    Status st = lock->RemoveAndUnlock();
    if (!st.ok()) logp::Err("unable to unlock data path: {}", st.message());
  });

  // The identifier is known only once InitWithSettings has loaded meta.json, whereas the variables
  // were registered in Run before that.
  ids.info_uuid->Set(UUIDString(t.info.id));
  ids.state_service_id->Set(UUIDString(t.info.id));

  cmd::AgentFlags& flags = FlagsOf(env);
  service::ProfileSettings prof{flags.cpuprofile->value(), flags.memprofile->value(),
                                flags.httpprof->value()};
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<service::Profiling> profiling,
                           service::Profiling::BeforeRun(prof));
  cleanups.Add([profiling] { profiling->Cleanup(); });

  if (StatsEndpointEnabled(t.config.http)) {
    auto server = api::NewWithDefaultRoutes(
        nullptr, t.config.http,
        api::NamespaceLookup([](std::string_view n) { return monitoring::GetNamespace(n); }));
    if (!server.ok()) return server.status().Wrap("could not start the HTTP server for the API");
    std::shared_ptr<api::Server> api_server = std::move(*server);
    api_server->Start();
    cleanups.Add([api_server] { (void)api_server->Stop(); });
  }

  // Held by shared_ptr because the stop callback below keeps its own reference to the collector.
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<Torvaer> torvaer, t.CreateTorvaer(creator, env));
  ids.management_enabled->Set(false);

  if (MetricsLogEnabled(t.raw_config)) {
    cfg::Config section;
    // Without a "logging.metrics" section the reporter is built from an empty config.
    if (auto s = t.raw_config.Child("logging.metrics"); s.ok()) section = *s;
    SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<monitoring::report::log::Reporter> reporter,
                             monitoring::report::log::MakeReporter(section));
    cleanups.Add([reporter] { reporter->Stop(); });
  }

  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  SKARVEL_ASSIGN_OR_RETURN(
      std::shared_ptr<service::SignalHandling> signals,
      service::HandleSignals([torvaer] { torvaer->Stop(); }, [cancelled] { *cancelled = true; }));
  // Added last, so signal handling is released before the reporter, server and lock are taken
  // down. The local pointer is destroyed ahead of cleanups, which leaves this copy to drop the
  // reference.
  cleanups.Add([signals]() mutable { signals.reset(); });

  logp::Info("{} start running.", name);
  return torvaer->Run(t);
}

}  // namespace

Status Run(const cmd::Settings& settings, const Creator& creator, const Environment& env) {
  // Set before anything else, so that files created during start-up already get the configured
  // mask.
  if (settings.umask) ::umask(static_cast<mode_t>(*settings.umask));
  Status st;
  try {
    auto t = Torva::New(settings);
    if (!t.ok()) {
      st = t.status();
    } else {
      IdentityVars ids = RegisterIdentityMetrics((*t)->info);
      st = Launch(**t, creator, env, ids);
    }
  } catch (const std::exception& e) {
    logp::Logger(settings.name)
        .With({logp::Field("panic", e.what()), logp::Field("stack", "")})
        .Fatalf("Failed due to panic.");
  }
  // HandleError may log "Exiting: ..." after Launch's cleanups have already synced the log, hence
  // the second Sync that follows.
  st = HandleError(st, *env.err);
  (void)logp::Sync();
  return st;
}

// Builds the real pipeline and collector, so the environment needs a pipeline loader here too. The
// collector is destroyed without being run, and neither the data lock nor signal handling is set
// up.
Status TestConfig(const cmd::Settings& settings, const Creator& creator, const Environment& env,
                  std::ostream& out) {
  auto t = Torva::New(settings);
  if (!t.ok()) {
    *env.err << "Error initializing torva: " << t.status().message() << "\n";
    return t.status();
  }
  Status st = (*t)->InitWithSettings(env);
  if (st.ok()) {
    auto torvaer = (*t)->CreateTorvaer(creator, env);
    st = torvaer.status();
    if (st.ok()) {
      out << "Config OK\n";
      out.flush();
      // HandleError turns this marker into OK, so a passing check prints "Config OK" and no
      // "Exiting:" line.
      st = GracefulExit();
    }
  }
  return HandleError(st, *env.err);
}

Status HandleError(const Status& st, std::ostream& err) {
  if (st.ok() || IsGracefulExit(st)) return Status::OK();
  logp::Critical("Exiting: {}", st.message());
  err << "Exiting: " << st.message() << "\n";
  err.flush();
  return st;
}

}  // namespace torva::cmd::instance
