// The harvester metrics in the default registry: counters shared by all harvesters, and one
// progress registry per running harvester under "kestrup.harvester.files".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "kestrup/input/file/ack_progress.h"
#include "libtorva/monitoring/metrics.h"
#include "libtorva/monitoring/registry.h"

namespace kestrup::harvester::log {

struct HarvesterMetrics {
  std::shared_ptr<torva::monitoring::Int> started;     // kestrup.harvester.started
  std::shared_ptr<torva::monitoring::Int> closed;      // kestrup.harvester.closed
  std::shared_ptr<torva::monitoring::Int> running;     // kestrup.harvester.running
  std::shared_ptr<torva::monitoring::Int> open_files;  // kestrup.harvester.open_files
  std::shared_ptr<torva::monitoring::Int> skipped;     // kestrup.harvester.skipped
  std::shared_ptr<torva::monitoring::Int> renamed;     // kestrup.input.log.files.renamed
  std::shared_ptr<torva::monitoring::Int> truncated;   // kestrup.input.log.files.truncated
  std::shared_ptr<torva::monitoring::Int> reused;      // kestrup.input.log.files.reused
};

// The process-wide counters, registered on first use. A name that another package registered
// first with the same kind is shared.
const HarvesterMetrics& Metrics();

// The progress of one harvester, registered under "kestrup.harvester.files.<id>" until Remove.
// Besides the harvester's own variables it shows, computed when read from `acks`: acked_offset,
// lag_bytes (size or read offset, whichever is further, minus acked_offset; never negative) and
// oldest_unacked_age_seconds (0 when nothing is pending).
class Progress {
 public:
  Progress(std::string id, std::shared_ptr<input::file::AckProgress> acks);
  ~Progress() { Remove(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Drops the registry from the metrics tree; the variables stay usable. Idempotent.
  void Remove();

  std::shared_ptr<torva::monitoring::String> name;
  std::shared_ptr<torva::monitoring::String> start_time;
  std::shared_ptr<torva::monitoring::Timestamp> last_event_published_time;
  std::shared_ptr<torva::monitoring::Timestamp> last_event_timestamp;
  std::shared_ptr<torva::monitoring::Int> size;
  std::shared_ptr<torva::monitoring::Int> read_offset;

 private:
  std::string id_;
  std::shared_ptr<torva::monitoring::Registry> files_;
  bool removed_ = false;
};

// "2006-01-02T15:04:05.000Z" of `t` in the local zone: the start_time text.
std::string StartTimeText(std::chrono::system_clock::time_point t);

}  // namespace kestrup::harvester::log
