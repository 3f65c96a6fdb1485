// The settings of a log input: which files it watches and how it decides what to read. The
// harvester's own settings live in the same sub-tree and are read by the harvester.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/common/match/matcher.h"
#include "platform/status.h"

namespace kestrup::input::log {

struct Config {
  std::string type = "log";
  std::string input_type;  // deprecated spelling of type; replaces it when set
  bool enabled = true;
  std::vector<std::string> paths;  // glob patterns; after UnpackConfig expanded and absolute
  bool recursive_glob = true;      // expand "**" in paths
  std::vector<torva::common::match::Matcher> exclude_files;
  std::chrono::nanoseconds scan_frequency = std::chrono::seconds(10);
  std::string scan_sort;  // "", "modtime" or "filename"
  std::string scan_order = "asc";
  std::chrono::nanoseconds ignore_older{0};  // 0: off
  bool tail_files = false;
  bool symlinks = false;
  uint32_t harvester_limit = 0;                // 0: no limit
  std::chrono::nanoseconds clean_inactive{0};  // 0: off
  bool clean_removed = true;

  // Harvester keys that the cross-key checks look at; kept raw, the harvester reads them itself.
  torva::cfg::Config json;
  torva::cfg::Config multiline;
  std::vector<std::string> include_lines;
  std::vector<std::string> exclude_lines;

  static void Describe(torva::cfg::Record<Config>& r);
};

// The settings with their defaults, overlaid with `input_subtree`, checked and with `paths`
// expanded ("**", when recursive_glob is on) and made absolute against the working directory.
// Besides the configuration tree's own texts it fails with the texts of the cross-key rules:
// "No paths were defined for input", "ignore_older must be enabled when clean_inactive is used",
// "clean_inactive must be > ignore_older + scan_frequency to make sure only files which are not
// monitored anymore are removed", the two "When using the JSON decoder and ..." texts, "Invalid
// scan sort: <v>", "Invalid scan order: <v>", "Failed to resolve recursive globs in config: ...",
// "Failed to normalize globs patterns: ...".
platform::Result<Config> UnpackConfig(const torva::cfg::Config& input_subtree);

}  // namespace kestrup::input::log
