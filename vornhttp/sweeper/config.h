// The sweeper's reading of the agent's configuration file: which directories to sweep and after how
// many hours a file counts as expired.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/status.h"
#include "vornhttp/sweeper/yaml_doc.h"

namespace vornhttp::sweeper {

struct SweepConfig {
  // One directory per entry of the first input's `paths`, in order, duplicates kept.
  std::vector<std::string> paths;
  // Hours after the time in a file's name at which it expires; always a whole number.
  double remove_interval = 24;
};

// The directory part of a path pattern: every "/"-separated piece but the last, joined with "/".
// Only "/" separates and nothing is expanded ("C:/logs/*.log" -> "C:/logs", "app.log" -> "").
std::string DirectoryOf(std::string_view pattern);

// The expiry interval from the top-level `sweeper` map (`unit` "day" or "hour", `offset` an
// integer): offset * 24 for "day", offset for "hour", and 24 for any other unit or no section.
double RemoveIntervalHours(const YamlNode* root);

// Reads the configuration from YAML text. Fails with "kestrup key not found in config" when the
// first input's `paths` is not a list (or there is no first input).
platform::Result<SweepConfig> ParseSweepConfig(std::string_view yaml_text);

// Reads "kestrup.yml" in `working_dir`, or in the process's current directory when it is empty.
// The agent's own configuration options have no say in which file this is.
platform::Result<SweepConfig> ReadPathsFromYml(const std::filesystem::path& working_dir);

}  // namespace vornhttp::sweeper
