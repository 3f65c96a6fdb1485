// Path patterns of the log input: "**" expansion, the platform's glob, and lexical path helpers.
//
// Patterns use "*", "?" and bracket classes within one path component; "/" separates components.
// A wildcard does not match a leading "." of a name (the platform glob's rule, kept the same for
// matching stored paths so that an input claims exactly the states of files it can find).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"

namespace kestrup::input::log {

// Depth used for "**": a pattern with "**" expands to this many levels below its prefix.
inline constexpr int kRecursiveGlobDepth = 8;

// The patterns that replace `pattern`: the pattern itself without "**"; with one "**" component,
// prefix/suffix, prefix/*/suffix, ... up to `depth` "*" components (depth + 1 patterns; "**" alone
// gives "*" to depth "*" components). A second "**" fails with "multiple ** in \"<pattern>\"".
platform::Result<std::vector<std::string>> GlobPatterns(std::string_view pattern, int depth);

// The lexically shortest path naming the same file: repeated separators, "." and resolvable ".."
// components removed; "." for an empty result.
std::string CleanPath(std::string_view path);

// `path` joined to the working directory when relative, cleaned.
platform::Result<std::string> AbsPath(std::string_view path);

// The existing paths that match `pattern` (files, directories and links alike), sorted.
platform::Result<std::vector<std::string>> Glob(const std::string& pattern);

// Whether the whole of `path` matches `pattern`. An invalid pattern is an error.
platform::Result<bool> MatchGlob(const std::string& pattern, const std::string& path);

// Go-style quoting for messages: the text in double quotes with `"` and `\` escaped.
std::string Quote(std::string_view text);

}  // namespace kestrup::input::log
