/*
 * Turns a configuration sub-tree into checked settings whose paths are ready for globbing.
 * UnpackConfig overlays the keys bound in Describe on the struct's defaults, applies the rules
 * that span several keys, then rewrites the paths: "**" expansion first, absolute form second. The
 * first stage to fail ends the call with its status, so a later stage sees only values that the
 * earlier ones accepted. The path helpers build new lists and leave their argument alone;
 * UnpackConfig moves the results back into the settings.
 */
#include "kestrup/input/log/config.h"

#include <fmt/format.h>

#include "kestrup/input/log/glob.h"
#include "libtorva/logp/logger.h"
#include "libtorva/reader/multiline/matcher_unpack.h"

namespace kestrup::input::log {

using platform::Status;

// Bounds given here concern one key at a time; rules that compare keys are in CheckCrossKeys.
// Because clean_inactive cannot be negative, that check only has to tell zero (off) from a
// positive value.
void Config::Describe(torva::cfg::Record<Config>& r) {
  r.Field("type", &Config::type);
  r.Field("input_type", &Config::input_type);
  r.Field("enabled", &Config::enabled);
  r.Field("paths", &Config::paths);
  r.Field("recursive_glob.enabled", &Config::recursive_glob);
  r.Field("exclude_files", &Config::exclude_files);
  r.Field("scan_frequency", &Config::scan_frequency, "min=0,nonzero");
  r.Field("scan.sort", &Config::scan_sort);
  r.Field("scan.order", &Config::scan_order);
  r.Field("ignore_older", &Config::ignore_older);
  r.Field("tail_files", &Config::tail_files);
  r.Field("symlinks", &Config::symlinks);
  r.Field("harvester_limit", &Config::harvester_limit, "min=0");
  r.Field("clean_inactive", &Config::clean_inactive, "min=0");
  r.Field("clean_removed", &Config::clean_removed);
  r.Field("json", &Config::json);
  r.Field("multiline", &Config::multiline);
  r.Field("include_lines", &Config::include_lines);
  r.Field("exclude_lines", &Config::exclude_lines);
}

namespace {

// Go's %#v of a list of texts, the form the expansion message is written in.
std::string ListLiteral(const std::vector<std::string>& items) {
  std::string out = "[]string{";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += Quote(items[i]);
  }
  return out + "}";
}

// The order of the rules is visible to users: with several mistakes, the first rule broken
// supplies the message. Expects input_type to have been folded into type already.
Status CheckCrossKeys(const Config& c) {
  if (c.type == "log" && c.paths.empty()) return Status::Invalid("No paths were defined for input");
  if (c.clean_inactive.count() > 0) {
    if (c.ignore_older.count() == 0) {
      return Status::Invalid("ignore_older must be enabled when clean_inactive is used");
    }
    // Equality is refused too: ignore_older 50m plus scan_frequency 10m is exactly a
    // clean_inactive of 1h and fails, while 1h plus 10s stays below 3h and passes.
    if (c.ignore_older + c.scan_frequency >= c.clean_inactive) {
      return Status::Invalid(
          "clean_inactive must be > ignore_older + scan_frequency to make sure only files which "
          "are not monitored anymore are removed");
    }
  }
  // An empty message_key counts the same as an absent one. Without a json section neither rule
  // applies.
  if (!c.json.IsNil() && c.json.String("message_key").value_or("").empty()) {
    if (!c.multiline.IsNil()) {
      return Status::Invalid(
          "When using the JSON decoder and multiline together, you need to specify a message_key "
          "value");
    }
    if (!c.include_lines.empty() || !c.exclude_lines.empty()) {
      return Status::Invalid(
          "When using the JSON decoder and line filtering together, you need to specify a "
          "message_key value");
    }
  }
  // The order is looked at only when a sort is set, so an odd scan.order on its own passes.
  if (!c.scan_sort.empty()) {
    if (c.scan_sort != "modtime" && c.scan_sort != "filename") {
      return Status::Invalid(fmt::format("Invalid scan sort: {}", c.scan_sort));
    }
    if (c.scan_order != "asc" && c.scan_order != "desc") {
      return Status::Invalid(fmt::format("Invalid scan order: {}", c.scan_order));
    }
  }
  return Status::OK();
}

platform::Result<std::vector<std::string>> ExpandPaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    auto expanded = GlobPatterns(p, kRecursiveGlobDepth);
    if (!expanded.ok()) return expanded.status();
    // A pattern without "**" comes back as a single entry, so only real expansions are logged.
    if (expanded->size() > 1) {
      torva::logp::Debug("input", "{} expanded to {}", Quote(p), ListLiteral(*expanded));
    }
    out.insert(out.end(), expanded->begin(), expanded->end());
  }
  return out;
}

platform::Result<std::vector<std::string>> NormalizePaths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) {
    auto abs = AbsPath(p);
    if (!abs.ok()) {
      return Status::Error(
          fmt::format("Failed to get the absolute path for {}: {}", p, abs.status().message()));
    }
    out.push_back(std::move(*abs));
  }
  return out;
}

}  // namespace

platform::Result<Config> UnpackConfig(const torva::cfg::Config& input_subtree) {
  Config c;
  // A nil sub-tree leaves the defaults in place; their type "log" with empty paths is then refused
  // by CheckCrossKeys.
  if (!input_subtree.IsNil()) SKARVEL_RETURN_IF_ERROR(input_subtree.Unpack(&c));
  // Must come before the cross-key check, which reads type: input_type "log" over type "other"
  // still requires paths.
  if (!c.input_type.empty()) c.type = c.input_type;
  SKARVEL_RETURN_IF_ERROR(CheckCrossKeys(c));
  if (!c.scan_sort.empty())
    torva::logp::Logger("cfgwarn").Warnf("EXPERIMENTAL: scan_sort is used.");

  if (c.recursive_glob) {
    torva::logp::Debug("input", "recursive glob enabled");
    auto expanded = ExpandPaths(c.paths);
    if (!expanded.ok()) {
      return Status::Invalid(fmt::format("Failed to resolve recursive globs in config: {}",
                                         expanded.status().message()));
    }
    c.paths = std::move(*expanded);
  } else {
    torva::logp::Debug("input", "recursive glob disabled");
  }
  // Runs whether or not expansion is on, because this step also cleans patterns that GlobPatterns
  // hands back as written: "rel/./x.log" under "/w" becomes "/w/rel/x.log".
  auto normalized = NormalizePaths(c.paths);
  if (!normalized.ok()) {
    return Status::Error(
        fmt::format("Failed to normalize globs patterns: {}", normalized.status().message()));
  }
  c.paths = std::move(*normalized);
  return c;
}

}  // namespace kestrup::input::log
