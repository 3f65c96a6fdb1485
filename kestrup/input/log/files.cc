/*
 * Finds the files a log input should read and puts them in scan order. GetFiles globs each
 * pattern, drops matches by name before making any status call on them, then checks what the path
 * is and collects the survivors in a map keyed by path. SortFiles turns such a map into a list. No
 * state is kept between calls, so each scan starts afresh.
 */
#include "kestrup/input/log/files.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>

#include "kestrup/input/log/glob.h"
#include "libtorva/logp/logger.h"

namespace kestrup::input::log {

namespace {

// Equal ids must hash equally, so only fields that take part in FileID's equality belong here. The
// shifts make swapped field values hash differently as a rule; collisions cost time, not
// correctness.
struct FileIDHash {
  size_t operator()(const platform::FileID& id) const {
    return std::hash<uint64_t>()(id.idxlo) ^ (std::hash<uint64_t>()(id.idxhi) << 1) ^
           (std::hash<uint64_t>()(id.vol) << 2);
  }
};

bool Excluded(const Config& config, const std::string& path) {
  for (const auto& m : config.exclude_files) {
    // The matcher is given the whole path, not just the base name, so a directory name can exclude
    // a file as well.
    if (m.MatchString(path)) return true;
  }
  return false;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::map<std::string, platform::FileInfo> GetFiles(const Config& config) {
  const torva::logp::Logger log("input");
  std::map<std::string, platform::FileInfo> files;
  // Who is in `files` already, for telling a link from the file it leads to.
  std::unordered_map<platform::FileID, std::string, FileIDHash> by_id;
  for (const auto& pattern : config.paths) {
    auto matches = Glob(pattern);
    // One failing pattern does not stop the others. A pattern without matches is no failure: Glob
    // returns an empty list for it.
    if (!matches.ok()) {
      log.Errorf("glob({}) failed: {}", pattern, matches.status().message());
      continue;
    }
    for (const auto& path : *matches) {
      if (files.count(path)) continue;
      if (Excluded(config, path)) {
        log.Debugf("Exclude file: {}", path);
        continue;
      }
      // The link itself has to be examined here; a call that follows links would hide that the
      // path is one.
      auto link = platform::LstatPath(path);
      if (!link.ok()) {
        log.Debugf("lstat({}) failed: {}", path, link.status().message());
        continue;
      }
      if (link->directory) {
        log.Debugf("Skipping directory: {}", path);
        continue;
      }
      const bool is_link = S_ISLNK(link->mode);
      if (is_link && !config.symlinks) {
        log.Debugf("File {} skipped as it is a symlink.", path);
        continue;
      }
      // Only a link needs a second look: for anything else the link's status is the file's own.
      auto info = is_link ? platform::StatPath(path) : std::move(link);
      // A link whose target is gone ends here: its own status could be read, but not the target's.
      if (!info.ok()) {
        log.Debugf("stat({}) failed: {}", path, info.status().message());
        continue;
      }
      // A link may lead to a directory; such a path cannot be read as a file.
      if (info->directory) {
        log.Debugf("Skipping directory: {}", path);
        continue;
      }
      // With symlinks off this check is skipped, so two hard links to one file are both kept.
      if (config.symlinks) {
        // The first path found for an id wins: dir/a.log is recorded, then dir/link.log resolves
        // to the same id and is dropped. Pattern order therefore decides which name survives.
        auto same = by_id.find(info->id);
        if (same != by_id.end()) {
          log.Infof("Same file found as symlink and original. Skipping file: {} (as it same as {})",
                    path, BaseName(same->second));
          continue;
        }
        by_id.emplace(info->id, path);
      }
      files.emplace(path, std::move(*info));
    }
  }
  return files;
}

// The map is walked in path order and the sorts are stable, so ties stay in path order. Flipping
// the comparison, rather than reversing the list, keeps this true for "desc": /a/x.log precedes
// /b/x.log by "filename" in both directions.
platform::Result<std::vector<FileSortInfo>> SortFiles(
    const std::map<std::string, platform::FileInfo>& files, const std::string& sort,
    const std::string& order) {
  std::vector<FileSortInfo> out;
  out.reserve(files.size());
  for (const auto& [path, info] : files) out.push_back({info, path});
  if (sort.empty()) return out;
  // Any other text means ascending; UnpackConfig has already limited the order to two values when
  // a sort is set.
  const bool desc = order == "desc";
  if (sort == "modtime") {
    std::stable_sort(out.begin(), out.end(), [desc](const FileSortInfo& a, const FileSortInfo& b) {
      return desc ? a.info.mtime_ns > b.info.mtime_ns : a.info.mtime_ns < b.info.mtime_ns;
    });
  } else if (sort == "filename") {
    std::stable_sort(out.begin(), out.end(), [desc](const FileSortInfo& a, const FileSortInfo& b) {
      std::string an = BaseName(a.path), bn = BaseName(b.path);
      return desc ? an > bn : an < bn;
    });
  } else {
    return platform::Status::Invalid(fmt::format("unexpected sort type: {}", sort));
  }
  return out;
}

}  // namespace kestrup::input::log
