// Per-client acknowledgement trackers.
//
// A client announces every event to its tracker (AddEvent: published, or filtered out by its
// processors); the queue tells the tracker how many of the client's published events it
// acknowledged (ACKEvents, oldest first). Trackers turn this into the client's callbacks, with
// filtered-out events acknowledged in their place in the order, between the published events
// around them.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libtorva/torva/event.h"

namespace torva::publisher::pipeline {

using PrivateList = std::vector<torva::Private>;
// (total events covered, of which the queue acknowledged `acked`; the rest were filtered out)
using CountFn = std::function<void(int total, int acked)>;
using EventsFn = std::function<void(PrivateList data, int acked)>;

class ACKer {
 public:
  virtual ~ACKer() = default;
  // The queue acknowledged the next `n` published events of this client.
  virtual void ACKEvents(int n) = 0;
  // The client is about to publish (`published`) or has filtered out this event. False: the
  // tracker no longer accepts events because the client is closing.
  virtual bool AddEvent(const torva::Event& event, bool published) = 0;
  virtual void Close() = 0;
  // Blocks until closing is complete.
  virtual void Wait() = 0;
};

// Accepts everything and reports nothing.
std::unique_ptr<ACKer> NewNilACKer();

// Forwards every acknowledgement at once as fn(n, n). Only for clients that never filter.
std::unique_ptr<ACKer> NewCountACK(CountFn fn);

// Reconciles acknowledged published events with the filtered-out events between them. `fn` runs
// on the tracker's own thread, in event order, and may block. A filtered-out event with nothing
// published pending ahead of it is reported alone as fn(1, 0).
std::unique_ptr<ACKer> NewGapCountACK(CountFn fn);

// The counting tracker for a client: gap-based when its events can be filtered out.
std::unique_ptr<ACKer> MakeCountACK(bool can_drop, CountFn fn);

// Remembers the Private value of every event in publish order and hands the acknowledged prefix
// (filtered-out events included) to fn(values, acked).
std::unique_ptr<ACKer> NewEventDataACK(bool can_drop, EventsFn fn);

// A flag shared by a guarded tracker and the callbacks it guards: true from the tracker's creation
// until the client begins closing.
using ActiveFlag = std::shared_ptr<std::atomic<bool>>;
// Stops forwarding AddEvent once closing and clears `active` before closing `inner`, so that
// callbacks testing the flag fall silent. Sets `active` on creation.
std::unique_ptr<ACKer> NewClientACKer(std::unique_ptr<ACKer> inner, ActiveFlag active);

// Closes `inner`, then runs `after_close`.
std::unique_ptr<ACKer> NewCloseACKer(std::unique_ptr<ACKer> inner,
                                     std::function<void()> after_close);

// Lets Close wait up to `wait` for the client's outstanding published events to be acknowledged,
// then closes `inner` and runs `after_close`; Wait blocks until that has happened.
std::unique_ptr<ACKer> NewWaitACK(std::unique_ptr<ACKer> inner, std::chrono::nanoseconds wait,
                                  std::function<void()> after_close);

}  // namespace torva::publisher::pipeline
