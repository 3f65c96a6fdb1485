/*
 * Builds the agent's configuration by reading YAML files and stacking them between built-in
 * defaults and command-line overwrites. A Loader holds the flags and the defaults; set_flags has
 * to come before HandleFlags, which reads the flags and replaces the default home, and Load then
 * merges the layers. LoadFile is the common path for single files, file lists and list-shaped
 * files, so the permission check applies to them alike. Failures travel back as a Status, and the
 * first one ends the load.
 */
#include "libtorva/cfgfile/cfgfile.h"

#include <fmt/format.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "libtorva/paths/paths.h"

namespace torva::cfgfile {
namespace {

cfg::Config BuildDefaults() {
  cfg::Config d = cfg::Config::New();
  // The references make a home path set anywhere move the other three unless they are set.
  (void)d.SetString("path.home", -1, ".");
  (void)d.SetString("path.config", -1, "${path.home}");
  (void)d.SetString("path.data", -1, "${path.home}/data");
  (void)d.SetString("path.logs", -1, "${path.home}/logs");
  return d;
}

platform::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return platform::Status::FromErrno("open " + path, errno);
  std::ostringstream ss;
  // An empty file sets the fail bit on ss, not on the input stream, so it comes back as an empty
  // string and not as an error.
  ss << in.rdbuf();
  if (in.bad()) return platform::Status::FromErrno("read " + path, errno);
  return ss.str();
}

}  // namespace

Loader::Loader() : defaults_(BuildDefaults()) {}

Loader& Global() {
  static Loader loader;
  return loader;
}

platform::Status Loader::HandleFlags(const std::string& argv0) {
  std::string dir;
  size_t slash = argv0.rfind('/');
  // "bin/skarvel" gives "bin", "/skarvel" gives "/" and "skarvel" gives ".". The result is never
  // empty, which the front() call below depends on.
  dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : argv0.substr(0, slash));
  char buf[PATH_MAX];
  std::string home;
  if (dir.front() == '/') {
    home = dir;
  } else if (::getcwd(buf, sizeof buf) != nullptr) {
    home = dir == "." ? std::string(buf) : paths::JoinPath(buf, dir);
  } else {
    // Saved at once, because the calls that build the message may change errno.
    int err = errno;
    if (flags_.home_path.empty()) {
      return platform::Status::Error(fmt::format(
          "The absolute path to {} could not be obtained. {}", argv0, std::strerror(err)));
    }
    // The flag stands in for the default just on this path, where getcwd failed. Otherwise the
    // default comes from argv0 even when the flag is given.
    home = flags_.home_path;
  }
  SKARVEL_RETURN_IF_ERROR(defaults_.SetString("path.home", -1, home));
  if (flags_.overwrites) flags_.overwrites.PrintDebugf("CLI setting overwrites (-E flag):");
  return platform::Status::OK();
}

std::string Loader::GetPathConfig() const {
  if (!flags_.config_path.empty()) return flags_.config_path;
  if (!flags_.home_path.empty()) return flags_.home_path;
  return "";
}

platform::Result<cfg::Config> Loader::Load(std::string_view path) const {
  std::string cfgdir = GetPathConfig();
  // A placeholder value; both branches below replace it.
  platform::Result<cfg::Config> files = cfg::Config();
  if (!path.empty()) {
    files = LoadFile(paths::JoinPath(cfgdir, path), flags_.strict_perms);
  } else {
    std::vector<std::string> list;
    for (const auto& f : flags_.config_files) list.push_back(paths::JoinPath(cfgdir, f));
    files = LoadFiles(list, flags_.strict_perms);
  }
  if (!files.ok()) return files.status();

  // Order decides: later layers win, so a name set in a file beats the default and loses to the
  // same name in the overwrites. The references in the defaults are still text here, which is why
  // a path.home from any layer can move the other paths.
  std::vector<cfg::Config> layers{defaults_, *files};
  if (flags_.overwrites) layers.push_back(flags_.overwrites);
  SKARVEL_ASSIGN_OR_RETURN(cfg::Config merged, cfg::MergeConfigs(layers));
  merged.PrintDebugf("Complete configuration loaded:");
  return merged;
}

bool StrictPermsEnabled(bool flag) {
  if (!flag) return false;
  const char* env = std::getenv("TORVA_STRICT_PERMS");
  // Just the exact text "false" turns the check off; "0", "FALSE" or an empty value leave it on.
  return env == nullptr || std::string_view(env) != "false";
}

platform::Status CheckPerms(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so the owner and mode tested are those of the target.
  if (::stat(path.c_str(), &st) != 0) return platform::Status::FromErrno("stat " + path, errno);
  uid_t euid = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != euid) {
    return platform::Status::Invalid(fmt::format(
        "config file (\"{}\") must be owned by the user identifier (uid={}) or root", path, euid));
  }
  // Either write bit is enough to refuse the file: 0664 has the group bit 0020 and fails, while
  // 0644 passes, since read bits are not looked at.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    return platform::Status::Invalid(fmt::format(
        "config file (\"{}\") can only be writable by the owner but the permissions are \"{:04o}\" "
        "(to fix the permissions use: 'chmod go-w {}')",
        path, st.st_mode & 07777, path));
  }
  return platform::Status::OK();
}

platform::Result<cfg::Config> LoadFile(const std::string& path, bool strict_perms) {
  if (StrictPermsEnabled(strict_perms)) {
    platform::Status st = CheckPerms(path);
    if (!st.ok()) return st;
  }
  SKARVEL_ASSIGN_OR_RETURN(std::string text, ReadWhole(path));
  SKARVEL_ASSIGN_OR_RETURN(cfg::Config tree, cfg::NewConfigWithYAML(text, path));
  tree.PrintDebugf("load config file '{}' =>", path);
  return tree;
}

platform::Result<cfg::Config> LoadFiles(const std::vector<std::string>& paths, bool strict_perms) {
  // Starting from an empty tree means an empty list of paths yields an empty configuration, not an
  // error.
  cfg::Config merged = cfg::Config::New();
  for (const auto& p : paths) {
    SKARVEL_ASSIGN_OR_RETURN(cfg::Config tree, LoadFile(p, strict_perms));
    SKARVEL_RETURN_IF_ERROR(merged.Merge(tree));
  }
  return merged;
}

platform::Result<std::vector<cfg::Config>> LoadList(const std::string& path, bool strict_perms) {
  auto tree = LoadFile(path, strict_perms);
  // The original message is kept, but whatever code the failure had becomes Invalid.
  if (!tree.ok()) return platform::Status::Invalid("invalid config: " + tree.status().message());
  std::vector<cfg::Config> out;
  if (!tree->IsArray()) {
    return platform::Status::Invalid(
        fmt::format("error reading configuration from file {}: {}", path,
                    cfg::RenderError("type mismatch", tree->Path(), tree->Source())));
  }
  auto elements = tree->AsRaw().Elements();
  if (!elements.ok()) {
    return platform::Status::Invalid(fmt::format("error reading configuration from file {}: {}",
                                                 path, elements.status().message()));
  }
  // One element that is not an object fails the whole list, and the trees gathered so far are
  // dropped. A file holding "- 1" ends here.
  for (const auto& e : *elements) {
    if (!e.IsDict()) {
      return platform::Status::Invalid(fmt::format("error reading configuration from file {}: {}",
                                                   path, e.Error("expected object").message()));
    }
    out.push_back(e.Config());
  }
  return out;
}

}  // namespace torva::cfgfile
