// Loading the agent's configuration: the -c files merged in order over the built-in defaults, with
// the -E settings on top.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "libtorva/cfg/config.h"
#include "platform/status.h"

namespace torva::cfgfile {

// What loading takes from the command line.
struct LoadFlags {
  std::vector<std::string> config_files{"kestrup.yml"};  // -c, in order
  cfg::Config overwrites;                                // -E and the path flags (may be nil)
  std::string home_path;     // the text of --path.home, empty when not given
  std::string config_path;   // the text of --path.config, empty when not given
  bool strict_perms = true;  // --strict.perms
};

// The process-wide loading state: the flags and the defaults tree (path.home, and path.config,
// path.data, path.logs as references to it).
class Loader {
 public:
  Loader();

  const LoadFlags& flags() const { return flags_; }
  void set_flags(LoadFlags flags) { flags_ = std::move(flags); }
  const cfg::Config& defaults() const { return defaults_; }

  // Sets the default home path to the absolute directory of `argv0` (the program as invoked).
  // Fails with "The absolute path to <argv0> could not be obtained. <err>" unless a home path flag
  // was given, which is then used instead.
  platform::Status HandleFlags(const std::string& argv0);

  // The directory relative -c names are joined to: the config path flag, else the home path flag,
  // else empty (the working directory). Never taken from the files.
  std::string GetPathConfig() const;

  // An empty `path` loads the -c list; otherwise that one file. Merges defaults, the files and the
  // overwrites, later winning.
  platform::Result<cfg::Config> Load(std::string_view path = {}) const;

 private:
  LoadFlags flags_;
  cfg::Config defaults_;
};

// The process-wide loader.
Loader& Global();

// Reads one YAML file (with its path as the source), checking its ownership and permissions first
// when `strict_perms` is set and TORVA_STRICT_PERMS is not "false".
platform::Result<cfg::Config> LoadFile(const std::string& path, bool strict_perms);
// Each file through LoadFile, merged in order; the first failing file ends loading.
platform::Result<cfg::Config> LoadFiles(const std::vector<std::string>& paths, bool strict_perms);
// One YAML file whose top level is a list; each element becomes a tree.
platform::Result<std::vector<cfg::Config>> LoadList(const std::string& path, bool strict_perms);

// The permission check on its own: the file must be owned by the current user or root and must
// not be writable by group or others.
platform::Status CheckPerms(const std::string& path);

// Whether the permission check applies: the flag value and TORVA_STRICT_PERMS != "false".
bool StrictPermsEnabled(bool flag);

}  // namespace torva::cfgfile
