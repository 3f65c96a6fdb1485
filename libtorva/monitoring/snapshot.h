// Reading the metrics tree at once: flat maps keyed by dotted paths, or nested JSON.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "libtorva/monitoring/registry.h"

namespace torva::monitoring {

struct FlatSnapshot {
  std::map<std::string, bool> bools;
  std::map<std::string, int64_t> ints;
  std::map<std::string, double> floats;
  std::map<std::string, std::string> strings;
  std::map<std::string, std::vector<std::string>> string_slices;

  bool operator==(const FlatSnapshot&) const = default;
};

// Every value under `registry` keyed by its dotted path below it; null values are dropped.
FlatSnapshot CollectFlatSnapshot(const Registry& registry, Mode mode);

// The tree as nested objects (keys sorted); null values are kept as null.
nlohmann::json CollectStructSnapshot(const Registry& registry, Mode mode);

}  // namespace torva::monitoring
