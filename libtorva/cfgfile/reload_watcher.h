// GlobWatcher: which files a glob names, and whether that set or any of its files changed.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/status.h"

namespace torva::cfgfile {

// Expands a shell-style pattern (`*`, `?`, `[...]` classes with `!` or `^` negation, `\` escapes),
// matched one path element at a time. Matches come in lexical byte order within each directory;
// `*` also matches names that start with a dot. Directories that cannot be read contribute
// nothing. A malformed pattern (an unclosed class, a trailing `\`) fails with
// "syntax error in pattern".
platform::Result<std::vector<std::string>> Glob(const std::string& pattern);

class GlobWatcher {
 public:
  struct ScanResult {
    std::vector<std::string> files;  // the regular files that match, in glob order
    bool updated = false;            // the list or a file changed since the last scan
    platform::Status error;
  };

  explicit GlobWatcher(std::string glob) : glob_(std::move(glob)) {}

  // Lists the matching regular files. `updated` is set when a file was modified after the
  // previous scan (with a margin of one second for coarse file time stamps, so a touched file
  // counts) or when the list of names differs from the previous one. The first scan is always
  // updated. A malformed pattern returns no files and the error and leaves the state unchanged;
  // a match whose information cannot be read is logged and skipped.
  ScanResult Scan();

 private:
  std::string glob_;
  std::chrono::system_clock::time_point last_scan_{};
  uint64_t last_hash_ = 0;
};

}  // namespace torva::cfgfile
