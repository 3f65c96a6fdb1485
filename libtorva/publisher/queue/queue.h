// The contract between the pipeline's clients (producers), a queue and the output side (consumers).
//
// Producers push events; consumers take batches of them; a consumer acknowledges each batch once
// the output is done with it. A queue reports acknowledgements strictly in publish order: per
// acknowledgement cycle, first the cycle's total to the queue's ACKListener, then to each producer
// the number of its own events covered by the cycle.
#pragma once

#include <functional>
#include <memory>
#include <span>

#include "libtorva/publisher/event.h"
#include "platform/status.h"

namespace torva::publisher::queue {

// Told the total number of events acknowledged in one cycle, before any producer is told.
class ACKListener {
 public:
  virtual ~ACKListener() = default;
  virtual void OnACK(int n) = 0;
};

struct BufferConfig {
  int max_events = 0;  // events the queue holds at most (delivered but unacknowledged included)
};

struct ProducerConfig {
  // Called with the number of this producer's events acknowledged in a cycle, oldest first. Null
  // makes a forgetful producer whose events are delivered but never reported. Called on the queue's
  // acknowledgement thread, possibly after the producer was destroyed: whatever it captures must
  // outlive the producer's queued events.
  std::function<void(int)> ack = nullptr;
  // Receives events of this producer that reach the queue after it was cancelled. May be null.
  std::function<void(publisher::Event)> on_drop = nullptr;
  // Cancel removes this producer's events that were not yet handed to a consumer.
  bool drop_on_cancel = false;
};

// One pipeline client's way into the queue. Publish and TryPublish of one producer must not run
// concurrently with each other (the client serialises them); Cancel may be called from any thread.
class Producer {
 public:
  virtual ~Producer() = default;
  // Waits until the queue has room for the event or the producer is cancelled. On true the event
  // was moved into the queue; on false it is left untouched for the caller to report as dropped.
  virtual bool Publish(publisher::Event&& event) = 0;
  // As Publish, but answers false at once when the queue has no room.
  virtual bool TryPublish(publisher::Event&& event) = 0;
  // Ends publishing: a waiting and every later Publish answers false. With DropOnCancel on an
  // acknowledging producer, removes its events not yet handed out and returns their number;
  // otherwise returns 0 and its queued events are still delivered and acknowledged.
  virtual int Cancel() = 0;
};

// A slice of the queue handed to a consumer. Acknowledging it frees its events in the queue once
// every earlier batch is acknowledged too.
class Batch {
 public:
  virtual ~Batch() = default;
  // The batch's events in publish order; they may be changed or moved from. Fails with "Get Events
  // from inactive batch" once the batch is acknowledged.
  virtual platform::Result<std::span<publisher::Event>> Events() = 0;
  // Acknowledges the batch. A second call fails with "Can not acknowledge already acknowledged
  // batch" and changes nothing.
  virtual platform::Status ACK() = 0;
};

class Consumer {
 public:
  virtual ~Consumer() = default;
  // Waits for the next batch of at most `sz` events (all that are ready when `sz` <= 0). Fails with
  // the end-of-stream error once this consumer or the queue is closed.
  virtual platform::Result<std::unique_ptr<Batch>> Get(int sz) = 0;
  // Ends a waiting and every later Get. A second call fails with "already closed".
  virtual platform::Status Close() = 0;
};

class Queue {
 public:
  virtual ~Queue() = default;
  virtual publisher::queue::BufferConfig BufferConfig() const = 0;
  // Stops serving producers and consumers: waiting calls return (Publish false, Get end of stream)
  // and callbacks stop. Events still held are discarded with the queue. Must not be called from an
  // acknowledgement callback.
  virtual platform::Status Close() = 0;
  virtual std::unique_ptr<publisher::queue::Consumer> Consumer() = 0;
  virtual std::unique_ptr<publisher::queue::Producer> Producer(
      publisher::queue::ProducerConfig cfg) = 0;
};

// The error Get returns once its consumer or the queue is closed.
platform::Status EndOfStream();
bool IsEndOfStream(const platform::Status& status);

}  // namespace torva::publisher::queue
