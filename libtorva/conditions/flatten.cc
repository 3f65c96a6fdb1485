/*
 * Flattens a nested configuration map depth first into dotted keys, so {a: {b: [x, y]}} becomes
 * a.b.0=x and a.b.1=y.
 */
#include <string>
#include <utility>
#include <vector>

#include "libtorva/conditions/field_conditions.h"

namespace torva::conditions {
namespace {

// The calls share one output vector. An empty nested map adds no entry, and neither does an empty
// list unless keep_lists stores it whole.
void FlattenInto(const std::string& prefix, const cfg::Value& v, bool keep_lists,
                 std::vector<std::pair<std::string, cfg::Value>>* out) {
  // The top level has no prefix, and its keys must not start with a dot.
  auto key = [&](const std::string& k) { return prefix.empty() ? k : prefix + "." + k; };
  if (v.is_map()) {
    for (const auto& [k, child] : v.as_map()) FlattenInto(key(k), child, keep_lists, out);
  } else if (v.is_list() && !keep_lists && !prefix.empty()) {
    const cfg::Value::List& list = v.as_list();
    for (size_t i = 0; i < list.size(); ++i) {
      FlattenInto(key(std::to_string(i)), list[i], keep_lists, out);
    }
  } else {
    out->emplace_back(prefix, v);
  }
}

}  // namespace

platform::Result<std::vector<std::pair<std::string, cfg::Value>>> FlattenFields(
    const cfg::Value& fields, bool keep_lists) {
  if (!fields.is_map()) return platform::Status::Invalid("wrong type, expect map");
  std::vector<std::pair<std::string, cfg::Value>> out;
  FlattenInto("", fields, keep_lists, &out);
  return out;
}

}  // namespace torva::conditions
