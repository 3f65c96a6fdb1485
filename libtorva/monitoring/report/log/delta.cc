/*
 * Turns two flat metric snapshots into the content of one log record. MakeDelta sorts each number
 * into gauge or counter with IsGauge and keeps current values for gauges and differences for
 * counters, while flags and texts are kept when they changed. IsEmpty then tells whether anything
 * is left to log, and Nested expands the dotted paths into a JSON tree. The functions share no
 * mutable state.
 */
#include "libtorva/monitoring/report/log/delta.h"

#include <array>
#include <map>

namespace torva::monitoring::report::log {
namespace {

constexpr std::array<std::string_view, 15> kGauges = {
    "libtorva.pipeline.events.active",
    "libtorva.pipeline.clients",
    "libtorva.config.module.running",
    "registrar.states.current",
    "kestrup.harvester.running",
    "kestrup.harvester.open_files",
    "torva.memstats.memory_total",
    "torva.memstats.memory_alloc",
    "torva.memstats.gc_next",
    "torva.info.uptime.ms",
    "torva.cpu.user.ticks",
    "torva.cpu.system.ticks",
    "torva.cpu.total.value",
    "torva.cpu.total.ticks",
    "torva.handles.open",
};
constexpr std::string_view kRuntimePrefix = "torva.runtime.";
constexpr std::string_view kEphemeralId = "torva.info.ephemeral_id";

// Walks the current snapshot only, so a path that has disappeared since the previous one leaves no
// entry. A counter that shrank gives a negative difference: 10 before and 4 now is logged as -6.
template <typename N>
void AddNumbers(const std::map<std::string, N>& prev, const std::map<std::string, N>& cur,
                std::map<std::string, N>* out) {
  for (const auto& [path, value] : cur) {
    // Gauges are settled before the comparison, so an unchanged gauge, even at 0, is still
    // written. A delta is therefore never empty while a numeric gauge is registered.
    if (IsGauge(path)) {
      (*out)[path] = value;
      continue;
    }
    auto it = prev.find(path);
    N before = it == prev.end() ? N{} : it->second;
    if (value != before) (*out)[path] = value - before;
  }
}

template <typename V>
void AddChanged(const std::map<std::string, V>& prev, const std::map<std::string, V>& cur,
                std::map<std::string, V>* out) {
  for (const auto& [path, value] : cur) {
    auto it = prev.find(path);
    // Presence is tested apart from the value, so a new flag that is false is still reported,
    // unlike a new counter at 0.
    if (it == prev.end() || it->second != value || path == kEphemeralId) (*out)[path] = value;
  }
}

}  // namespace

// torva.runtime.tasks is a gauge, but torva.runtime.x.y is not, since a further dot follows the
// prefix.
bool IsGauge(std::string_view path) {
  for (std::string_view g : kGauges) {
    if (path == g) return true;
  }
  // The runtime registry has a single member, whatever its name.
  return path.starts_with(kRuntimePrefix) &&
         path.find('.', kRuntimePrefix.size()) == std::string_view::npos;
}

// The text lists of the result stay empty, which is why IsEmpty doesn't look at them.
monitoring::FlatSnapshot MakeDelta(const monitoring::FlatSnapshot& previous,
                                   const monitoring::FlatSnapshot& current) {
  monitoring::FlatSnapshot delta;
  AddChanged(previous.bools, current.bools, &delta.bools);
  AddNumbers(previous.ints, current.ints, &delta.ints);
  AddNumbers(previous.floats, current.floats, &delta.floats);
  AddChanged(previous.strings, current.strings, &delta.strings);
  return delta;
}

bool IsEmpty(const monitoring::FlatSnapshot& d) {
  return d.bools.empty() && d.ints.empty() && d.floats.empty() && d.strings.empty();
}

nlohmann::ordered_json Nested(const monitoring::FlatSnapshot& delta) {
  // Merging into one map sorts the paths across all value kinds. If two kinds share a path, the
  // later loop wins, so a text replaces a number.
  std::map<std::string, nlohmann::ordered_json> flat;
  for (const auto& [k, v] : delta.bools) flat[k] = v;
  for (const auto& [k, v] : delta.ints) flat[k] = v;
  for (const auto& [k, v] : delta.floats) flat[k] = v;
  for (const auto& [k, v] : delta.strings) flat[k] = v;
  nlohmann::ordered_json root = nlohmann::ordered_json::object();
  // The paths come sorted, so all paths below one name follow each other: the child wanted is
  // nearly always the one added last at its level, found without the object's linear search
  // (which made a thousand harvesters' figures cost a million comparisons per report).
  auto child_of = [](nlohmann::ordered_json& node, std::string_view name) {
    // The node must be an object here, as get_ref throws on another type.
    auto& obj = node.get_ref<nlohmann::ordered_json::object_t&>();
    if (!obj.empty() && obj.back().first == name) return &obj.back().second;
    // Appends a null member when the name is missing.
    return &node[std::string(name)];
  };
  for (auto& [path, value] : flat) {
    nlohmann::ordered_json* node = &root;
    size_t start = 0;
    // For a.b.c this steps into a and then b, and the line after the loop stores the value under
    // c. Only the object just entered can grow, so the pointer to it stays valid.
    for (size_t dot = path.find('.'); node && dot != std::string::npos;
         dot = path.find('.', start)) {
      nlohmann::ordered_json* child =
          child_of(*node, std::string_view(path).substr(start, dot - start));
      // Null means the member was just created, since the merged values are flags, numbers and
      // texts.
      if (child->is_null()) *child = nlohmann::ordered_json::object();
      // A figure already holds this name: nothing can go below it.
      node = child->is_object() ? child : nullptr;
      start = dot + 1;
    }
    if (node) *child_of(*node, std::string_view(path).substr(start)) = std::move(value);
  }
  return root;
}

}  // namespace torva::monitoring::report::log
