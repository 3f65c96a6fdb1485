// Logging settings (the `logging` section) and the configure step that installs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/logp/level.h"
#include "platform/status.h"

namespace torva::logp {

struct FileConfig {
  std::string path;  // empty: the logs directory; relative paths resolve against it
  std::string name;  // empty: the agent name; used without any extension
  uint64_t rotateeverybytes = 10 * 1024 * 1024;
  uint32_t keepfiles = 7;
  uint32_t permissions = 0600;
  std::chrono::nanoseconds interval{0};
  bool rotateonstartup = true;
  bool redirect_stderr = false;

  static void Describe(cfg::Record<FileConfig>& r) {
    r.Field("path", &FileConfig::path);
    r.Field("name", &FileConfig::name);
    r.Field("rotateeverybytes", &FileConfig::rotateeverybytes, "min=1");
    r.Field("keepfiles", &FileConfig::keepfiles, "max=1024");
    r.Field("permissions", &FileConfig::permissions);
    r.Field("interval", &FileConfig::interval);
    r.Field("rotateonstartup", &FileConfig::rotateonstartup);
    r.Field("redirect_stderr", &FileConfig::redirect_stderr);
  }
};

// Reads a level word from the configuration ("invalid level '<text>'" otherwise).
platform::Status TorvaUnpack(const cfg::RawValue& raw, Level* out);

// Environments the agent may run in (the `environment` flag).
inline constexpr std::string_view kEnvironmentDefault = "default";
inline constexpr std::string_view kEnvironmentSystemd = "systemd";
inline constexpr std::string_view kEnvironmentContainer = "container";

struct Config {
  // Fixed at start, not configurable.
  std::string agent_name;  // file name and event-log source
  std::string environment{kEnvironmentDefault};
  std::string logs_dir;  // the resolved logs directory; empty means the working directory

  Level level = Level::kInfo;
  std::vector<std::string> selectors;
  bool json = false;
  bool ucx = false;
  bool to_stderr = false;
  bool to_syslog = false;
  bool to_files = false;
  bool to_eventlog = false;
  FileConfig files;

  static void Describe(cfg::Record<Config>& r) {
    r.Field("level", &Config::level);
    r.Field("selectors", &Config::selectors);
    r.Field("json", &Config::json);
    r.Field("ucx", &Config::ucx);
    r.Field("to_stderr", &Config::to_stderr);
    r.Field("to_syslog", &Config::to_syslog);
    r.Field("to_files", &Config::to_files);
    r.Field("to_eventlog", &Config::to_eventlog);
    r.Field("files", &Config::files);
  }
};

Config DefaultConfig(std::string agent_name, std::string environment = "default");

// The logging command-line flags.
struct Flags {
  bool to_stderr = false;               // -e
  bool verbose = false;                 // -v
  std::vector<std::string> debug = {};  // -d values, each possibly comma-separated
};

// -e sets to_stderr; -v lowers warning/error/critical to info; -d values are split at "," and
// appended to the selectors, and any -d sets the level to debug.
void ApplyFlags(const Flags& flags, Config* config);

enum class Destination { kStderr, kSystemLog, kFiles };
// to_stderr, then to_syslog or to_eventlog (both the system log here), then files when to_files is
// set or the environment is neither systemd nor container; otherwise standard error.
Destination ChooseDestination(const Config& config);

// The log file path: files.path (resolved against the logs directory) joined with files.name or
// the agent name.
std::string LogFilePath(const Config& config);

// Builds and installs the process-wide logger, and silences the plain process logger unless the
// selectors ask for it ("stdlog" or "*" with level debug). Failures leave the previous state.
platform::Status Configure(const Config& config);

// The whole configure step: defaults for the agent, then `unpack` (overlaying the `logging`
// section, may be empty), then the flags, then Configure.
platform::Status Logging(std::string agent_name, std::string environment, std::string logs_dir,
                         const Flags& flags,
                         const std::function<platform::Status(Config*)>& unpack);
// The same with the `logging` section of the configuration (nil: defaults only).
platform::Status Logging(std::string agent_name, std::string environment, std::string logs_dir,
                         const Flags& flags, const cfg::Config& section);

}  // namespace torva::logp
