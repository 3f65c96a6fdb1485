/*
 * Turns logging settings into a running logger: defaults are overlaid by the caller's settings,
 * then by the command-line flags, and the result picks one destination. The output for it is built
 * first, and only if that succeeds is a fresh core state filled and swapped in for the whole
 * process. Destination choice and path resolution depend on the settings alone.
 */
#include "libtorva/logp/config.h"

#include <memory>

#include "libtorva/common/file/rotator.h"
#include "libtorva/logp/core.h"
#include "libtorva/logp/output.h"
#include "libtorva/logp/stdlog.h"
#include "platform/syslog.h"

namespace torva::logp {
namespace {

using platform::Status;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  // Both ends are inclusive, hence the + 1: for " stdlog", b is 1 and e is 6, giving length 6.
  return std::string(s.substr(b, e - b + 1));
}

// The event-log source: the agent name in lower case with its first letter in upper case.
std::string SourceName(std::string_view agent) {
  std::string s;
  // Plain ASCII arithmetic keeps the result independent of the locale: "KESTRUP" becomes
  // "Kestrup", and an empty name stays empty.
  for (char c : agent) s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

platform::Result<std::shared_ptr<Output>> BuildOutput(const Config& config) {
  switch (ChooseDestination(config)) {
    case Destination::kStderr:
      return StderrOutput();
    case Destination::kSystemLog: {
      auto log = platform::EventLog::Open(SourceName(config.agent_name));
      if (!log.ok()) return log.status().Wrap("failed to setup eventlog");
      return EventLogOutput(std::move(log).value());
    }
    case Destination::kFiles: {
      common::file::RotatorOptions o{.max_size_bytes = config.files.rotateeverybytes,
                                     .max_backups = config.files.keepfiles,
                                     .permissions = config.files.permissions,
                                     .interval = config.files.interval,
                                     .rotate_on_startup = config.files.rotateonstartup,
                                     .redirect_stderr = config.files.redirect_stderr};
      SKARVEL_ASSIGN_OR_RETURN(auto rotator, common::file::Rotator::New(LogFilePath(config), o));
      return FileOutput(std::move(rotator));
    }
  }
  return Status::Error("unknown log destination");
}

}  // namespace

platform::Status TorvaUnpack(const cfg::RawValue& raw, Level* out) {
  SKARVEL_ASSIGN_OR_RETURN(std::string text, cfg::detail::ToText(raw));
  SKARVEL_ASSIGN_OR_RETURN(*out, ParseLevel(text));
  return Status::OK();
}

Config DefaultConfig(std::string agent_name, std::string environment) {
  Config c;
  c.agent_name = std::move(agent_name);
  c.environment = std::move(environment);
  return c;
}

void ApplyFlags(const Flags& flags, Config* config) {
  if (flags.to_stderr) config->to_stderr = true;
  // Debug ranks below info, so -v never makes a debug setting quieter.
  if (flags.verbose && config->level > Level::kInfo) config->level = Level::kInfo;
  for (const std::string& value : flags.debug) {
    size_t start = 0;
    while (true) {
      size_t comma = value.find(',', start);
      // Without a comma the count is npos - start, which substr clamps to the rest of the value.
      // "b,c" gives "b" from 0, then "c" from 2; empty pieces are kept.
      config->selectors.push_back(value.substr(start, comma - start));
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  // Comes after the -v step, so debug wins when both flags are given.
  if (!flags.debug.empty()) config->level = Level::kDebug;
}

Destination ChooseDestination(const Config& config) {
  if (config.to_stderr) return Destination::kStderr;
  if (config.to_syslog || config.to_eventlog) return Destination::kSystemLog;
  if (config.to_files ||
      (config.environment != kEnvironmentSystemd && config.environment != kEnvironmentContainer)) {
    return Destination::kFiles;
  }
  return Destination::kStderr;
}

std::string LogFilePath(const Config& config) {
  std::string dir = config.files.path;
  // Only a leading slash makes a path absolute; with logs_dir "/opt/k/logs", "sub" becomes
  // "/opt/k/logs/sub".
  if (dir.empty() || dir[0] != '/') {
    std::string base = config.logs_dir.empty() ? "." : config.logs_dir;
    dir = dir.empty() ? base : base + "/" + dir;
  }
  const std::string& name = config.files.name.empty() ? config.agent_name : config.files.name;
  return dir + "/" + name;
}

platform::Status Configure(const Config& config) {
  // Built before the core changes, so a failure returns with the old one still installed.
  auto output = BuildOutput(config);
  if (!output.ok()) return output.status().Wrap("failed to build log output");

  auto state = std::make_shared<CoreState>();
  state->min_rank = static_cast<int>(config.level);
  state->layout = Layout{.json = config.json, .ucx = config.ucx};
  state->output = std::move(output).value();

  bool stdlog_on = false;
  // Selectors filter debug records only, so they are ignored at higher levels; with debug and no
  // selectors, every debug record passes.
  if (config.level == Level::kDebug && !config.selectors.empty()) {
    // Splitting at commas keeps the spaces, so without the trim "publisher, stdlog" would never
    // select "stdlog".
    for (const std::string& s : config.selectors) state->selectors.insert(Trim(s));
    state->filter_debug = true;
    stdlog_on = state->selectors.contains("stdlog") || state->selectors.contains("*");
  }
  StdLogDiscard(!stdlog_on);
  InstallCore(std::move(state));
  return Status::OK();
}

platform::Status Logging(std::string agent_name, std::string environment, std::string logs_dir,
                         const Flags& flags,
                         const std::function<platform::Status(Config*)>& unpack) {
  Config config = DefaultConfig(std::move(agent_name), std::move(environment));
  config.logs_dir = std::move(logs_dir);
  // An error here returns before anything is built or installed.
  if (unpack) SKARVEL_RETURN_IF_ERROR(unpack(&config));
  ApplyFlags(flags, &config);
  return Configure(config);
}

platform::Status Logging(std::string agent_name, std::string environment, std::string logs_dir,
                         const Flags& flags, const cfg::Config& section) {
  // Capturing section by reference is enough because the callback runs before this call returns.
  return Logging(std::move(agent_name), std::move(environment), std::move(logs_dir), flags,
                 [&section](Config* config) {
                   return section.IsNil() ? Status::OK() : section.Unpack(config);
                 });
}

}  // namespace torva::logp
