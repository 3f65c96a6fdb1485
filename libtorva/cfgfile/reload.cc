/*
 * Keeps a set of runners in step with the configuration files a glob matches, either in one pass
 * or period after period. A GlobWatcher scan gives the file names, LoadConfigs turns them into
 * subtrees, and a RunnerList takes the complete list, so a subtree absent from it loses its
 * runner. The watcher and the runner list are locals of Run and Load; calls on one Reloader share
 * the settings read at construction, the stop source and the running_ count. Stop triggers the
 * stop source and then waits for that count to reach zero, which each call lets happen after
 * stopping its runners.
 */
#include "libtorva/cfgfile/reload.h"

#include "libtorva/cfgfile/cfgfile.h"
#include "libtorva/cfgfile/list.h"
#include "libtorva/cfgfile/reload_watcher.h"
#include "libtorva/logp/logger.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/namespace.h"
#include "libtorva/paths/paths.h"

namespace torva::cfgfile {
namespace {

const logp::Logger& Log() {
  static const logp::Logger log("cfgfile");
  return log;
}

struct Metrics {
  // Each turn of Run's loop counts as a scan, and as a reload too if it goes on to load the files.
  // Load changes neither counter.
  std::shared_ptr<monitoring::Int> scans, reloads;
};

const Metrics& M() {
  static const Metrics m = [] {
    auto* reg = monitoring::Default();
    Metrics out{monitoring::NewInt(reg, "libtorva.config.scans"),
                monitoring::NewInt(reg, "libtorva.config.reloads")};
    // Registered for the reporters' sake; nothing here changes them.
    monitoring::NewInt(reg, "libtorva.config.module.starts");
    monitoring::NewInt(reg, "libtorva.config.module.stops");
    monitoring::NewInt(reg, "libtorva.config.module.running");
    return out;
  }();
  return m;
}

// Single keys of the section, read one by one when the whole section cannot be read, so that a
// key that cannot be read leaves the others alone.
struct PathKey {
  std::string v;
  static void Describe(cfg::Record<PathKey>& r) { r.Field("path", &PathKey::v); }
};
struct EnabledKey {
  bool v;
  static void Describe(cfg::Record<EnabledKey>& r) { r.Field("reload.enabled", &EnabledKey::v); }
};
struct PeriodKey {
  std::chrono::nanoseconds v;
  static void Describe(cfg::Record<PeriodKey>& r) { r.Field("reload.period", &PeriodKey::v); }
};

template <typename K, typename V>
void UnpackKey(const cfg::Config& section, V* out) {
  // Seeded with the current value, so a key that the section lacks writes the default back
  // unchanged.
  K key{*out};
  if (section.Unpack(&key).ok()) *out = key.v;
}

DynamicConfig ReadDynamicConfig(const cfg::Config& section) {
  DynamicConfig c;
  if (section.IsNil()) return c;
  // Decoding goes into a copy so that c still holds clean defaults if it fails. With `{enabled:
  // true, period: often}` under reload, the whole read fails, and the single reads then give
  // enabled = true and leave period at 10s.
  DynamicConfig whole = c;
  if (section.Unpack(&whole).ok()) return whole;
  UnpackKey<PathKey>(section, &c.path);
  UnpackKey<EnabledKey>(section, &c.reload.enabled);
  UnpackKey<PeriodKey>(section, &c.reload.period);
  return c;
}

}  // namespace

std::pair<std::vector<ConfigWithMeta>, platform::Status> LoadConfigs(
    const std::vector<std::string>& files) {
  std::vector<ConfigWithMeta> out;
  std::vector<platform::Status> errors;
  const bool strict_perms = Global().flags().strict_perms;
  for (const std::string& file : files) {
    auto trees = LoadList(file, strict_perms);
    if (!trees.ok()) {
      Log().Errorf("Error loading config from file '{}', error {}", file, trees.status().message());
      errors.push_back(trees.status());
      continue;
    }
    for (cfg::Config& tree : *trees) out.push_back(ConfigWithMeta{std::move(tree), nullptr});
  }
  return {std::move(out), CombineErrors(errors)};
}

// path_ is computed from config_.path, which works because config_ is declared, and so
// initialized, before path_.
Reloader::Reloader(std::shared_ptr<publisher::PipelineConnector> pipeline,
                   const cfg::Config& section)
    : pipeline_(std::move(pipeline)),
      config_(ReadDynamicConfig(section)),
      path_(paths::Paths().Resolve(paths::FileType::kConfig, config_.path)) {
  M();  // the counters exist from the first reloader on
}

platform::Status Reloader::Check(const RunnerFactory& factory) const {
  if (config_.reload.enabled) return platform::Status::OK();
  Log().Debugf("Checking module configs from: {}", path_);
  GlobWatcher watcher(path_);
  GlobWatcher::ScanResult scan = watcher.Scan();
  if (!scan.error.ok()) return scan.error.Wrap("fetching config files");
  auto [configs, err] = LoadConfigs(scan.files);
  // Stricter than Run: one unreadable file fails the check before the factory sees a subtree of
  // the other files.
  if (!err.ok()) return err.Wrap("loading configs");
  Log().Debugf("Number of module configs found: {}", configs.size());
  for (const ConfigWithMeta& c : configs) {
    if (!c.config.Enabled()) continue;
    SKARVEL_RETURN_IF_ERROR(factory.CheckConfig(c.config));
  }
  return platform::Status::OK();
}

void Reloader::Run(std::shared_ptr<const RunnerFactory> factory) {
  Log().Infof("Config reloader started");
  RunnerList list("reload", std::move(factory), pipeline_);
  // Counted before the first wait, so that a Stop from here on waits for this call.
  Enter();
  GlobWatcher watcher(path_);
  const bool enabled = config_.reload.enabled;
  // A zero period ends the first wait at once, so the single pass starts without delay; if Stop
  // came first, the wait still returns false and nothing is loaded.
  const std::chrono::nanoseconds period = enabled ? config_.reload.period : std::chrono::seconds(0);
  // Makes the first pass load the files whatever the scan says about changes.
  bool force = true;
  while (WaitPeriod(period)) {
    Log().Debugf("Scan for new config files");
    M().scans->Inc();
    GlobWatcher::ScanResult scan = watcher.Scan();
    if (!scan.error.ok()) {
      Log().Errorf("Error fetching new config files: {}", scan.error.message());
    }
    if (!scan.updated && !force) continue;
    M().reloads->Inc();
    auto configs = LoadConfigs(scan.files).first;  // each failure was logged while loading
    Log().Debugf("Number of module configs found: {}", configs.size());
    platform::Status st = list.Reload(configs);
    if (!enabled) {
      Log().Infof("Loading of config files completed.");
      // Blocks here until Stop, because the runners belong to the local list and must outlive this
      // pass.
      WaitPeriod(std::chrono::nanoseconds::max());
      break;
    }
    // A pass that failed to hash or create some runner is repeated even when nothing changed.
    force = !st.ok();
  }
  Log().Infof("Dynamic config reloader stopped");
  // Must come before Leave: once running_ is zero, Stop may return and the owner may destroy this
  // object.
  list.Stop();
  Leave();
}

void Reloader::Load(std::shared_ptr<const RunnerFactory> factory) {
  RunnerList list("load", std::move(factory), pipeline_);
  Enter();
  Log().Debugf("Scan for config files");
  GlobWatcher watcher(path_);
  GlobWatcher::ScanResult scan = watcher.Scan();
  if (!scan.error.ok()) {
    Log().Errorf("Error fetching new config files: {}", scan.error.message());
  }
  auto configs = LoadConfigs(scan.files).first;
  Log().Debugf("Number of module configs found: {}", configs.size());
  platform::Status st = list.Reload(configs);
  if (!st.ok()) {
    Log().Errorf("Error loading configuration files: {}", st.message());
  } else {
    Log().Infof("Loading of config files completed.");
  }
  // The pass does not look at done_, so a Stop made meanwhile waits for it to finish.
  list.Stop();
  Leave();
}

void Reloader::Stop() {
  // The request is never withdrawn: a Run that begins after Stop gets false from its first wait
  // and skips the loop.
  done_.request_stop();
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return running_ == 0; });
}

bool Reloader::WaitPeriod(std::chrono::nanoseconds period) {
  std::stop_token done = done_.get_token();
  std::unique_lock lock(mu_);
  // An endless wait needs its own branch, since adding the largest duration to the current time
  // would overflow. The predicates are constantly false, so neither a spurious wakeup nor the
  // notification from Leave cuts a wait short.
  if (period == std::chrono::nanoseconds::max()) {
    cv_.wait(lock, done, [] { return false; });
  } else {
    cv_.wait_for(lock, done, period, [] { return false; });
  }
  return !done.stop_requested();
}

void Reloader::Enter() {
  std::lock_guard lock(mu_);
  ++running_;
}

void Reloader::Leave() {
  std::lock_guard lock(mu_);
  // Notified while mu_ is held, so the thread in Stop cannot return, and cv_ cannot be destroyed,
  // before notify_all is done.
  if (--running_ == 0) cv_.notify_all();
}

}  // namespace torva::cfgfile
