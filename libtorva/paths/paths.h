// The agent's four standard directories and the joining of relative paths to them.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::paths {

// Directory kinds a relative path can be resolved against.
enum class FileType { kHome, kConfig, kData, kLogs };

struct Path {
  std::string home;
  std::string config;
  std::string data;
  std::string logs;

  static void Describe(cfg::Record<Path>& r) {
    r.Field("home", &Path::home);
    r.Field("config", &Path::config);
    r.Field("data", &Path::data);
    r.Field("logs", &Path::logs);
  }

  // Fills empty directories from home (config = home, data = home/data, logs = home/logs) and
  // creates the data directory with missing parents (0750). The logs directory is created by the
  // logger when it first writes a file.
  platform::Status InitPaths(const Path& unpacked);

  // An absolute `path` is returned unchanged; a relative one is joined to the directory of `type`.
  std::string Resolve(FileType type, std::string_view path) const;

  // "Home path: [..] Config path: [..] Data path: [..] Logs path: [..]".
  std::string String() const;
};

// The process-wide paths, filled once during initialisation and only read afterwards.
Path& Paths();

// Reads the `path` section of the merged configuration and initialises Paths().
// Errors: "error extracting default paths: ..." and "error setting default paths: ...".
platform::Status InitPathsFromConfig(const cfg::Config& merged);

// Creates `dir` and its missing parents with `mode`.
platform::Status MkdirAll(const std::string& dir, mode_t mode);

// Joins two paths with one "/" between them; an absolute `rel` wins.
std::string JoinPath(std::string_view dir, std::string_view rel);

}  // namespace torva::paths
