/*
 * Works out the agent's directories from the configuration and resolves relative paths against
 * them. InitPathsFromConfig unpacks the `path` section into a local Path and hands it to InitPaths
 * on the object behind Paths(), which fills the empty directories and creates the data one through
 * MkdirAll. That shared object is written without a lock, so initialisation has to finish before
 * other threads call Resolve.
 */
#include "libtorva/paths/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

namespace torva::paths {

std::string JoinPath(std::string_view dir, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  if (dir.empty()) return std::string(rel);
  if (rel.empty()) return std::string(dir);
  std::string out(dir);
  if (out.back() != '/') out.push_back('/');
  out.append(rel);
  return out;
}

platform::Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty()) return platform::Status::OK();
  // Walk the components so that every directory created here gets `mode`; existing ones keep
  // their own.
  for (size_t pos = 1; pos <= dir.size(); ++pos) {
    // Starting at 1 skips the root slash: for "/a/b" the prefixes tried are "/a" at pos 2 and
    // "/a/b" at the end.
    if (pos != dir.size() && dir[pos] != '/') continue;
    std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return platform::Status::FromErrno("mkdir " + part, errno);
    }
  }
  // mkdir also gives EEXIST when a regular file has the name, so the loop alone can't prove that
  // `dir` is a directory.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return platform::Status::FromErrno("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return platform::Status::Error("mkdir " + dir + ": not a directory");
  return platform::Status::OK();
}

Path& Paths() {
  static Path paths;
  return paths;
}

platform::Status Path::InitPaths(const Path& unpacked) {
  *this = unpacked;
  if (config.empty()) config = home;
  if (data.empty()) data = JoinPath(home, "data");
  if (logs.empty()) logs = JoinPath(home, "logs");

  platform::Status st = MkdirAll(data, 0750);
  if (!st.ok()) {
    return platform::Status::Error(
        fmt::format("Failed to create data path {}: {}", data, st.message()));
  }
  return platform::Status::OK();
}

std::string Path::Resolve(FileType type, std::string_view path) const {
  if (!path.empty() && path.front() == '/') return std::string(path);
  switch (type) {
    case FileType::kHome:
      return JoinPath(home, path);
    case FileType::kConfig:
      return JoinPath(config, path);
    case FileType::kData:
      return JoinPath(data, path);
    case FileType::kLogs:
      return JoinPath(logs, path);
  }
  return JoinPath(home, path);
}

std::string Path::String() const {
  return fmt::format("Home path: [{}] Config path: [{}] Data path: [{}] Logs path: [{}]", home,
                     config, data, logs);
}

platform::Status InitPathsFromConfig(const cfg::Config& merged) {
  Path unpacked;
  auto section = merged.Child("path");
  if (section.ok()) {
    platform::Status st = section->Unpack(&unpacked);
    if (!st.ok()) return st.Wrap("error extracting default paths");
  } else if (section.status().code() != platform::Code::kNotFound) {
    // A missing section is no error: home then stays empty, and JoinPath("", "data") makes the
    // data path "data", relative to the working directory.
    return section.status().Wrap("error extracting default paths");
  }
  platform::Status st = Paths().InitPaths(unpacked);
  if (!st.ok()) return st.Wrap("error setting default paths");
  return platform::Status::OK();
}

}  // namespace torva::paths
