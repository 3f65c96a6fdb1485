// Batch and Client: what an output receives and how it reports the outcome.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "libtorva/publisher/event.h"
#include "platform/status.h"

namespace torva::outputs {

// A batch of events handed to an output client. Every batch must end in exactly one of ACK, Drop,
// Retry, RetryEvents, Cancelled or CancelledEvents; that call hands the batch back to the pipeline,
// and the output must not touch the batch afterwards. The ending call may come from any thread.
class Batch {
 public:
  virtual ~Batch() = default;
  // The events in publish order. The output may change them or move from them; events it hands
  // back through RetryEvents or CancelledEvents must be intact.
  virtual std::span<publisher::Event> Events() = 0;
  // All events were delivered.
  virtual void ACK() = 0;
  // Gives the batch up; its events count as done towards the producers.
  virtual void Drop() = 0;
  // Attempted and failed: resend, counting one retry.
  virtual void Retry() = 0;
  // Only `events` failed and are resent; the others count as delivered.
  virtual void RetryEvents(std::vector<publisher::Event> events) = 0;
  // Not attempted: resend without counting a retry.
  virtual void Cancelled() = 0;
  // Only `events` were not attempted; the others count as delivered.
  virtual void CancelledEvents(std::vector<publisher::Event> events) = 0;
};

// An output's connection. One worker uses a client at a time, so Connect, Publish and Close need no
// locking among themselves; Close may however be called while Publish runs on the worker's thread,
// and must then make Publish return soon.
class Client {
 public:
  virtual ~Client() = default;
  virtual platform::Status Close() = 0;
  // Publishes `batch` and ends it (see Batch). An error makes a network worker reconnect; the
  // batch's fate is decided by the output through the batch itself, never by the error.
  virtual platform::Status Publish(Batch* batch) = 0;
  // Display name for log lines.
  virtual std::string String() const = 0;
};

// A client that must connect before publishing; the pipeline reconnects it after a failed publish.
class NetworkClient : public Client {
 public:
  virtual platform::Status Connect() = 0;
};

}  // namespace torva::outputs
