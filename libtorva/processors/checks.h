// Configuration checks that guard constructors: key presence and exclusivity on the direct keys of
// an action's settings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "libtorva/cfg/config.h"
#include "libtorva/processors/registry.h"
#include "platform/status.h"

namespace torva::processors {

// A check of an action's settings; its error message is the check's text.
using ConfigCheck = std::function<platform::Status(const cfg::Config& settings)>;

// Every listed key must be present: "missing <key> option" for the first one that is not.
ConfigCheck RequireFields(std::vector<std::string> fields);
// Every present key must be listed: "unexpected <key> option".
ConfigCheck AllowedFields(std::vector<std::string> fields);
// Exactly one listed key must be present: "field <a> and <b> are mutually exclusive" for two,
// "missing option, select one from [a b c]" for none.
ConfigCheck MutuallyExclusiveRequiredFields(std::vector<std::string> fields);

// A constructor that runs the checks in order and calls `constructor` only when all pass. A failed
// check gives "<message> in <path>", the path of the action's settings (processors.0.drop_fields).
Constructor ConfigChecked(Constructor constructor, std::vector<ConfigCheck> checks);

}  // namespace torva::processors
