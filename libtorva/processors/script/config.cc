/*
 * Turns the script settings into one named program text. LoadSource first makes sure that a single
 * kind of source is set, then resolves each file entry, expands those with wildcards and appends
 * the bytes of the files in turn. The first step that fails ends the load with its status, so a
 * caller gets the whole text or an error.
 */
#include "libtorva/processors/script/config.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glob.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "libtorva/paths/paths.h"

namespace torva::processors::script {
namespace {

bool IsPattern(std::string_view entry) {
  return entry.find_first_of("*?[") != std::string_view::npos;
}

// The matches of `pattern` in lexical order; none is no error.
platform::Status Expand(const std::string& pattern, std::vector<std::string>* out) {
  // Zeroed because the guard below calls globfree on every return path, including those where glob
  // failed.
  glob_t g{};
  // With GLOB_ERR an unreadable directory fails the load instead of quietly leaving out its
  // scripts.
  const int rc = glob(pattern.c_str(), GLOB_ERR, nullptr, &g);
  std::unique_ptr<glob_t, void (*)(glob_t*)> free_later(&g, globfree);
  if (rc == GLOB_NOMATCH) return platform::Status::OK();
  if (rc != 0) {
    return platform::Status::Error(fmt::format("failed to expand pattern {}: {}", pattern,
                                               rc == GLOB_ABORTED ? "read error" : "no memory"));
  }
  for (size_t i = 0; i < g.gl_pathc; ++i) out->emplace_back(g.gl_pathv[i]);  // glob sorts them
  return platform::Status::OK();
}

platform::Status ReadFile(const std::string& path, std::string* out) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (f == nullptr) {
    return platform::Status::Error(
        fmt::format("failed to open file {}: {}", path, std::strerror(errno)));
  }
  char buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out->append(buf, n);
  // fread returns 0 at the end of the file and on an error alike, so the error flag has to tell a
  // complete read from a cut one.
  if (std::ferror(f.get())) {
    return platform::Status::Error(
        fmt::format("failed to read file {}: {}", path, std::strerror(errno)));
  }
  return platform::Status::OK();
}

}  // namespace

platform::Status Config::Validate() const {
  const int set = (source.empty() ? 0 : 1) + (file.empty() ? 0 : 1) + (files.empty() ? 0 : 1);
  if (set == 0) {
    return platform::Status::Invalid(
        "javascript must be defined via 'file', 'files', or inline as 'source'");
  }
  if (set > 1) {
    return platform::Status::Invalid(
        "javascript can be defined in only one of 'file', 'files', or inline as 'source'");
  }
  return platform::Status::OK();
}

platform::Result<Source> LoadSource(const Config& c) {
  SKARVEL_RETURN_IF_ERROR(c.Validate());
  if (!c.source.empty()) return Source{"inline.js", c.source};
  std::vector<std::string> entries = c.files;
  if (!c.file.empty()) entries = {c.file};
  std::vector<std::string> paths;
  for (const std::string& entry : entries) {
    std::string resolved = paths::Paths().Resolve(paths::FileType::kConfig, entry);
    // The entry as configured is tested, not the resolved path, so a bracket in the configuration
    // directory's own name does not turn a plain entry into a pattern.
    if (IsPattern(entry)) {
      SKARVEL_RETURN_IF_ERROR(Expand(resolved, &paths));
    } else {
      paths.push_back(std::move(resolved));
    }
  }
  // Only patterns without matches lead here, since a plain entry adds its path whether or not the
  // file exists.
  if (paths.empty()) {
    return platform::Status::Error(
        fmt::format("no sources were found in {}", fmt::join(entries, ", ")));
  }
  Source out;
  out.name = fmt::format("{}", fmt::join(paths, ";"));
  for (const std::string& path : paths) SKARVEL_RETURN_IF_ERROR(ReadFile(path, &out.text));
  return out;
}

}  // namespace torva::processors::script
