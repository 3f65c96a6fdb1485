/*
 * Expands a glob into paths and reports whether the regular files it names have changed since the
 * previous call. Glob checks the syntax, splits the pattern at slashes and grows a list of
 * candidate paths one element at a time, reading a directory just for elements that hold
 * metacharacters. Scan filters those paths with stat and combines a modification time test with a
 * hash of the names. It carries last_scan_ and last_hash_ from one call to the next, so a result
 * is relative to the scan before it.
 */
#include "libtorva/cfgfile/reload_watcher.h"

#include <dirent.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "libtorva/cfg/value.h"
#include "libtorva/cfgfile/reload_hash.h"
#include "libtorva/logp/logger.h"

namespace torva::cfgfile {
namespace {

// A backslash counts too: fnmatch has to resolve the escape, while a direct lstat would look for a
// name containing the backslash.
bool HasMeta(std::string_view element) {
  return element.find_first_of("*?[\\") != std::string_view::npos;
}

// fnmatch treats an unclosed class as literal text; refuse it instead, like a trailing escape.
platform::Status CheckPattern(std::string_view p) {
  const platform::Status bad = platform::Status::Invalid("syntax error in pattern");
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] == '\\') {
      // Stepping over the escaped character keeps `\[` from opening a class.
      if (++i == p.size()) return bad;
    } else if (p[i] == '[') {
      size_t j = i + 1;
      // The negation mark is passed first so that a ']' right after it is still a member: in
      // "[!]a]" j goes 1, 2, 3, 4 and the class closes at index 4.
      if (j < p.size() && (p[j] == '!' || p[j] == '^')) ++j;
      if (j < p.size() && p[j] == ']') ++j;  // a leading ']' is a member
      while (j < p.size() && p[j] != ']') {
        // Glob splits at every slash, so a class holding one would be torn into two elements.
        if (p[j] == '/') return bad;
        if (p[j] == '\\' && ++j == p.size()) return bad;
        ++j;
      }
      if (j >= p.size()) return bad;
      i = j;
    }
  }
  return platform::Status::OK();
}

// The names in `dir` that match `element`, sorted.
std::vector<std::string> MatchInDir(const std::string& dir, const std::string& element) {
  std::vector<std::string> names;
  // An empty dir is the start of a relative pattern. It is read as "." but Join adds no prefix, so
  // results stay in the form the pattern used.
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (::fnmatch(element.c_str(), e->d_name, 0) == 0) names.emplace_back(name);
  }
  ::closedir(d);
  // readdir promises no order; without the sort, the list that Scan hashes could vary while the
  // names stay the same.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace

platform::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  SKARVEL_RETURN_IF_ERROR(CheckPattern(pattern));
  std::vector<std::string> elements;
  size_t start = 0;
  // The "<=" admits one last empty element after a trailing slash; then start becomes size + 1 and
  // the loop ends.
  while (start <= pattern.size()) {
    size_t slash = pattern.find('/', start);
    if (slash == std::string::npos) slash = pattern.size();
    elements.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
  // Candidates so far; an absolute pattern starts at the root.
  std::vector<std::string> current{pattern.starts_with('/') ? "/" : ""};
  for (size_t i = pattern.starts_with('/') ? 1 : 0; i < elements.size(); ++i) {
    const std::string& element = elements[i];
    if (element.empty()) continue;  // doubled or trailing slash
    std::vector<std::string> next;
    for (const std::string& dir : current) {
      if (!HasMeta(element)) {
        std::string path = Join(dir, element);
        struct stat st;
        // lstat does not follow links, so a dangling link still matches here, as it does in
        // MatchInDir.
        if (::lstat(path.c_str(), &st) == 0) next.push_back(std::move(path));
        continue;
      }
      for (std::string& name : MatchInDir(dir, element)) next.push_back(Join(dir, name));
    }
    current = std::move(next);
    if (current.empty()) break;
  }
  if (current.size() == 1 && (current[0].empty() || current[0] == "/") && pattern != "/") {
    current.clear();  // an empty pattern names nothing
  }
  return current;
}

GlobWatcher::ScanResult GlobWatcher::Scan() {
  static const logp::Logger log("cfgfile");
  ScanResult result;
  auto matches = Glob(glob_);
  if (!matches.ok()) {
    result.error = matches.status();
    return result;
  }
  // Taken before the files are examined, so a write during the loop is later than last_scan_ and
  // the next scan notices it.
  const auto now = std::chrono::system_clock::now();
  // Anything modified since one second before the previous scan, to whole seconds: covers file
  // systems with one-second time stamps and files written during the previous scan's second.
  const auto since = std::chrono::floor<std::chrono::seconds>(last_scan_ - std::chrono::seconds(1));
  bool modified = false;
  cfg::Value::List names;
  for (std::string& file : *matches) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0) {
      // A dangling link or a file removed since Glob ran ends up here. It stays out of names, so
      // losing it alters the hash.
      log.Errorf("Error getting stats for file: {}", file);
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) +
            std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // With a previous scan at 12:00:05.7, since is 12:00:04, so a file stamped 12:00:05 counts as
    // modified.
    if (mtime > since) modified = true;
    // Has to precede the move below, which leaves file with unspecified content.
    names.emplace_back(file);
    result.files.push_back(std::move(file));
  }
  const uint64_t hash = HashValue(cfg::Value(std::move(names)));
  // The hash catches what time stamps miss, such as a deleted file or an old file moved into
  // place.
  result.updated = modified || hash != last_hash_;
  last_hash_ = hash;
  last_scan_ = now;
  return result;
}

}  // namespace torva::cfgfile
