// The metrics tree in the Prometheus text exposition format (version 0.0.4), for scrapers.
//
// Every numeric value of the tree becomes a sample named "skarvel_" followed by its dotted path
// with dots (and any other character a metric name may not hold) turned into underscores:
// "libtorva.output.events.acked" is "skarvel_libtorva_output_events_acked_total". Integers are
// counters (with "_total") unless their last name part is one of the gauge words (GaugeName);
// floats and booleans (0 or 1) are gauges; strings are left out unless a keyed namespace shows
// them as labels. Histograms are real histograms: cumulative buckets in seconds, "_sum" and
// "_count". Families are written in name order, each with its "# TYPE" line.
//
// Where a part of the path is a key rather than a name (one registry per file, per processor, per
// server), the package that creates those registries declares a keyed namespace: the pattern
// "kestrup.harvester.files.{file_id}" takes the part after "files" as the label file_id, so that
// every file's "size" is one family "skarvel_kestrup_harvester_files_size" with one sample per
// file. A path below several patterns takes the one with the most parts and, among those, the
// fewest labels, so "processor.dns.{processor_id}.cache" wins over
// "processor.dns.{processor_id}.{server}" for the cache's counters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "libtorva/monitoring/registry.h"

namespace torva::monitoring {

struct KeyedNamespace {
  // Dotted, with one or more "{label}" parts, each matching any one part of a path.
  std::string pattern;
  // String values directly below the keyed registry shown as labels of its samples: value name ->
  // label name (e.g. "name" -> "file").
  std::map<std::string, std::string> string_labels;
};

// Declares a keyed namespace for every later exposition of the process; a pattern declared again
// replaces the earlier declaration. Thread-safe.
void DeclareKeyedNamespace(KeyedNamespace keyed);
// The namespaces declared so far.
std::vector<KeyedNamespace> DeclaredKeyedNamespaces();

// True when an integer whose last name part is `last` is a gauge (a level that goes up and down,
// such as "active", "running", "size" or "lag_bytes", or a name ending in "_seconds"), false for a
// counter.
bool GaugeName(std::string_view last);

// The exposition of `registry` (every value, whatever its reporting mode). `info` holds the
// strings written as the labels of the gauge "skarvel_info" (value 1), e.g. the agent's name and
// version; none when empty.
std::string PrometheusText(const Registry& registry, const std::vector<KeyedNamespace>& keyed,
                           const std::map<std::string, std::string>& info = {});

// The content type of the exposition.
inline constexpr std::string_view kPrometheusContentType =
    "text/plain; version=0.0.4; charset=utf-8";

}  // namespace torva::monitoring
