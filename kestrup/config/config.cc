/*
 * Lists and looks up the types of the enabled inputs of an unpacked configuration.
 */
#include "kestrup/config/config.h"

#include <algorithm>

namespace kestrup::config {

std::vector<std::string> ListEnabledInputs(const Config& config) {
  std::vector<std::string> types;
  for (const torva::cfg::Config& input : config.inputs) {
    if (!input.Enabled()) continue;
    auto type = input.String("type");
    // Duplicates are kept. Enabled inputs of type log, log and none give {"", "log", "log"}, so
    // looking up "" finds the untyped one.
    types.push_back(type.ok() ? *type : "");
  }
  std::sort(types.begin(), types.end());
  return types;
}

bool IsInputEnabled(const Config& config, std::string_view type) {
  auto types = ListEnabledInputs(config);
  return std::find(types.begin(), types.end(), type) != types.end();
}

}  // namespace kestrup::config
