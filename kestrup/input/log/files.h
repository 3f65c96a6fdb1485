// Finding the files of a log input: its patterns expanded by the platform's glob, filtered by
// exclude_files, directories and (unless followed) symbolic links, and optionally sorted.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kestrup/input/log/config.h"
#include "platform/fileid.h"
#include "platform/status.h"

namespace kestrup::input::log {

// A found file: its stat result (links followed) and its path.
struct FileSortInfo {
  platform::FileInfo info;
  std::string path;
};

// Every regular file that one of `config.paths` matches, not excluded, keyed by path (a path that
// two patterns match is kept once). Directories are skipped; so are symbolic links unless
// `config.symlinks` is on, and then a link to a file found already under another path. Per-path
// problems are logged and the path is skipped.
std::map<std::string, platform::FileInfo> GetFiles(const Config& config);

// The files in scan order: by `sort` ("modtime": older first; "filename": base names in byte
// order) in the direction of `order` ("asc" or "desc"); by path when `sort` is empty. Fails with
// "unexpected sort type: <sort>" for another sort.
platform::Result<std::vector<FileSortInfo>> SortFiles(
    const std::map<std::string, platform::FileInfo>& files, const std::string& sort,
    const std::string& order);

}  // namespace kestrup::input::log
