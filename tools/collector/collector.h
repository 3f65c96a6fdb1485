// Collector: the local HTTP collector that the agent ships batches to, for trials, tests and
// benchmarks.
//
// Batch requests are POSTs (to any path but the two below) of a gzip-compressed JSON array, with
// the body chunked or of announced length. A batch is accepted when its `App_id` header is present
// (and equal to the configured one, when one is configured) and its `Token` header equals the
// configured token (when one is configured); the body is un-gzipped while it arrives, validated,
// and every array element is written as one compact JSON line, in order, the whole batch under one
// lock, before the 200 answer is sent. The token is never printed.
//
//   POST /control  a fault rule as JSON (see FaultRule::Parse); answers 200 or 400
//   GET  /stats    counters as a JSON object (see CollectorStats)
//
// Faults (status, stall, close) apply to batch requests only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/status.h"
#include "tools/collector/fault_plan.h"

namespace tools::collector {

struct CollectorOptions {
  std::string host = "127.0.0.1";
  uint16_t port = 0;   // 0 picks a free port; see Collector::port
  std::string app_id;  // required App_id value; empty accepts any non-empty value
  std::string token;   // required Token value; empty skips the check
  // Where accepted events go: "-" for standard output, "" to count them only, else a file that is
  // created or appended to.
  std::string output = "-";
  size_t max_body = size_t{1} << 30;  // limit of one decompressed body, in bytes
  int idle_timeout_seconds = 60;      // an idle keep-alive connection is closed after this
  FaultRule faults;                   // the rule in force from the start
};

struct CollectorStats {
  uint64_t connections = 0;  // connections accepted
  uint64_t requests = 0;     // batch requests whose head was read
  uint64_t accepted = 0;     // batches written and answered 200
  uint64_t refused = 0;      // batches answered with a fault status or rejected as invalid
  uint64_t aborted = 0;      // batches dropped with their connection (fault or client gone)
  uint64_t events = 0;       // lines written
  uint64_t bytes = 0;        // compressed body bytes of batch requests
  uint64_t json_bytes = 0;   // decompressed body bytes of batch requests

  std::string ToJson() const;
};

class Collector {
 public:
  // Binds, opens the output and starts serving. Fails when the address cannot be bound or the
  // output file cannot be opened.
  static platform::Result<std::unique_ptr<Collector>> Start(const CollectorOptions& options);

  // Stops serving: closes the listener and every connection (stalled answers end at once) and
  // waits for all connection tasks.
  virtual ~Collector() = default;
  virtual void Stop() = 0;

  virtual uint16_t port() const = 0;  // the bound port (the picked one when 0 was asked for)
  virtual CollectorStats Stats() const = 0;
  virtual void SetFaults(const FaultRule& rule) = 0;
};

}  // namespace tools::collector
