// What the metrics log writes: the changes between two snapshots, expanded into nested objects.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

#include "libtorva/monitoring/snapshot.h"

namespace torva::monitoring::report::log {

// Whether the path is logged with its current value rather than its change.
bool IsGauge(std::string_view path);

// The entries of `current` worth logging against `previous`: changed or new booleans; gauges
// always, with their value; other numbers when they differ (a missing previous value counts as
// 0), with the difference; the ephemeral id always and other texts when new or changed; never
// text lists.
monitoring::FlatSnapshot MakeDelta(const monitoring::FlatSnapshot& previous,
                                   const monitoring::FlatSnapshot& current);

bool IsEmpty(const monitoring::FlatSnapshot& delta);

// The entries expanded into nested objects at each "." ("a.b" -> {"a": {"b": ...}}).
nlohmann::ordered_json Nested(const monitoring::FlatSnapshot& delta);

}  // namespace torva::monitoring::report::log
