/*
 * Handles path and pattern text for the log input and wraps the platform's glob and fnmatch.
 * GlobPatterns replaces a "**" with a series of ordinary patterns, each one "*" level deeper,
 * which Glob can then run one by one. CleanPath is the shared base: GlobPatterns and AbsPath both
 * build on it. Only AbsPath, for a relative path, and Glob ask the system anything; the rest works
 * on text alone.
 */
#include "kestrup/input/log/glob.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <glob.h>

#include <filesystem>
#include <system_error>

namespace kestrup::input::log {

namespace {

// The views point into `path`, so its text must outlive them. Empty parts are kept: "/a//b" gives
// "", "a", "", "b".
std::vector<std::string_view> SplitComponents(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The test is <= so that a trailing slash yields a last empty part: "a/" gives "a" and "".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string JoinPath(const std::vector<std::string>& elems) {
  std::string joined;
  for (const auto& e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  return joined.empty() ? joined : CleanPath(joined);
}

}  // namespace

// Works on the text only and does not look up links: "/a/./b//../c" becomes "/a/c" even if b is a
// link. The result is never empty, which GlobPatterns relies on when it reads the first character.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> kept;
  for (std::string_view c : SplitComponents(path)) {
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // A ".." cancels the name before it but not another "..": "a/../../b" becomes "../b".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
        continue;
      }
      if (rooted) continue;  // ".." of the root is the root
    }
    kept.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        // Needs the unsigned type of `c`: bytes from 0x80 up, as in UTF-8 text, pass through
        // unchanged instead of comparing as negative.
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

platform::Result<std::vector<std::string>> GlobPatterns(std::string_view pattern, int depth) {
  const std::string cleaned = CleanPath(pattern);
  const bool rooted = cleaned.front() == '/';
  // These views point into `cleaned`, which must stay alive and unchanged while they are used.
  std::vector<std::string_view> comps =
      SplitComponents(rooted ? std::string_view(cleaned).substr(1) : std::string_view(cleaned));
  int star = -1;
  for (int i = static_cast<int>(comps.size()) - 1; i >= 0; --i) {
    // Only a component that is exactly "**" counts; "a**" is left to the ordinary glob.
    if (comps[i] != "**") continue;
    if (star >= 0) {
      return platform::Status::Invalid(fmt::format("multiple ** in {}", Quote(pattern)));
    }
    star = i;
  }
  // Returned as written, not cleaned; AbsPath does that later.
  if (star < 0) return std::vector<std::string>{std::string(pattern)};

  std::string prefix = rooted ? "/" : "";
  for (int i = 0; i < star; ++i) {
    if (i > 0) prefix += '/';
    prefix += comps[i];
  }
  std::string suffix;
  for (size_t i = star + 1; i < comps.size(); ++i) {
    if (!suffix.empty()) suffix += '/';
    suffix += comps[i];
  }
  std::vector<std::string> out;
  std::vector<std::string> elems{prefix};
  for (int stars = 0; stars <= depth; ++stars) {
    std::vector<std::string> with_suffix = elems;
    with_suffix.push_back(suffix);
    std::string p = JoinPath(with_suffix);
    if (!p.empty()) out.push_back(std::move(p));  // only "**" alone gives an empty first pattern
    elems.push_back("*");
  }
  return out;
}

platform::Result<std::string> AbsPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return platform::Status::Error(fmt::format("getwd: {}", ec.message()));
  // An empty path yields the working directory itself.
  return CleanPath(cwd.string() + "/" + std::string(path));
}

platform::Result<std::vector<std::string>> Glob(const std::string& pattern) {
  glob_t g{};
  int rc = ::glob(pattern.c_str(), 0, nullptr, &g);
  std::vector<std::string> out;
  // The names must be copied before globfree releases them.
  if (rc == 0) {
    out.reserve(g.gl_pathc);
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  switch (rc) {
    case 0:
    // No match gives an empty list, so a pattern may be configured before its files exist.
    case GLOB_NOMATCH:
      return out;
    case GLOB_NOSPACE:
      return platform::Status::Error("out of memory");
    default:
      return platform::Status::Error("read error");
  }
}

platform::Result<bool> MatchGlob(const std::string& pattern, const std::string& path) {
  int rc = ::fnmatch(pattern.c_str(), path.c_str(), FNM_PATHNAME | FNM_PERIOD);
  if (rc == 0) return true;
  if (rc == FNM_NOMATCH) return false;
  return platform::Status::Invalid("syntax error in pattern");
}

}  // namespace kestrup::input::log
