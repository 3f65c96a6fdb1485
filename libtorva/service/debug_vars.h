// The metrics document served at "/debug/vars": one JSON object written by hand, every metric of a
// registry in full mode as a flat dotted name in visiting order, then the published variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "libtorva/monitoring/registry.h"

namespace torva::service {

// A published variable: its name and its value as JSON text.
using PublishedVar = std::pair<std::string, std::string>;

// "{\n", members separated by ",\n", "\n}". A string member is written as "%q: %q", any other as
// "%q: %v" (numbers in decimal, true/false, null, or the JSON text of a list or variable).
std::string DebugVarsDocument(const monitoring::Registry& registry,
                              const std::vector<PublishedVar>& published);

// The variables the process publishes: "cmdline" (the arguments) and "memstats".
std::vector<PublishedVar> ProcessVars();

}  // namespace torva::service
