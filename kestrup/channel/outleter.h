// The event channel from an input to the publishing pipeline.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "libtorva/cfg/config.h"
#include "libtorva/publisher/client.h"
#include "libtorva/torva/event.h"
#include "libtorva/torva/info.h"
#include "platform/status.h"

namespace kestrup::channel {

// Where an input hands its events. Safe for concurrent use.
class Outleter {
 public:
  virtual ~Outleter() = default;
  // Only the first call acts; later calls return OK.
  virtual platform::Status Close() = 0;
  // Stopped once the outleter is closed.
  virtual std::stop_token Done() const = 0;
  // Publishes the event; false once the outleter is closed (senders then stop sending). May
  // block while the pipeline is full.
  virtual bool OnEvent(torva::Event event) = 0;
  // As OnEvent, for a sender that sends in bursts: a task that forwards the events may be woken
  // only once several have gathered. Such a sender calls Flush at the end of every burst.
  virtual bool OnEventDeferred(torva::Event event) { return OnEvent(std::move(event)); }
  // Wakes whatever still waits to forward deferred events.
  virtual void Flush() {}
};

// Counts events handed to outlets and events finished (acknowledged and, for events with a
// state, written to the registry).
class EventCounter {
 public:
  virtual ~EventCounter() = default;
  virtual void Add(int delta) = 0;
  virtual void Done() = 0;
};

// Connects one input to the pipeline.
class Connector {
 public:
  virtual ~Connector() = default;
  // ConnectWith with an empty client configuration.
  virtual platform::Result<std::shared_ptr<Outleter>> Connect(const torva::cfg::Config& input) = 0;
  // Reads the input's output settings from its sub-tree and opens a pipeline client completed
  // with them. The caller's `client` settings come first (see outlet_factory.h).
  virtual platform::Result<std::shared_ptr<Outleter>> ConnectWith(
      const torva::cfg::Config& input, torva::publisher::ClientConfig client) = 0;
};

// Builds the Connector of one pipeline.
using Factory = std::function<std::shared_ptr<Connector>(
    std::shared_ptr<torva::publisher::PipelineConnector> pipeline)>;

// Returns `out`, closed as soon as `signal` is stopped (nothing is added without a signal).
std::shared_ptr<Outleter> CloseOnSignal(std::shared_ptr<Outleter> out,
                                        std::optional<std::stop_token> signal);

// An outleter that forwards to `out` through a task of its own, so that one sender can be closed
// without closing the shared outleter and without waiting for a blocked publish. Each event is
// handed on before OnEvent returns; closing reports true for an event that already reached the
// task.
std::shared_ptr<Outleter> SubOutlet(std::shared_ptr<Outleter> out);

// As SubOutlet for a sender of many events (a harvester): the sender may run a small buffer ahead
// of the task, which takes events in runs, one wake-up for many events. Every accepted event
// reaches `out` in order unless `out` is closed first. Closing waits up to a second for the
// accepted events to be handed on, then leaves a blocked publish to finish on the task.
std::shared_ptr<Outleter> BufferedSubOutlet(std::shared_ptr<Outleter> out);

struct ForwardHandle;

// Buffered sub-outlets of one shared outleter that share one forwarding task: the senders of an
// input (its harvesters) cost no task each. Each sub-outlet behaves as BufferedSubOutlet's; the
// task serves them in turn, one run of events at a time, starts with the first event and ends
// once the forwarder and all its sub-outlets are gone and their events are handed on.
class SubOutletForwarder {
 public:
  explicit SubOutletForwarder(std::shared_ptr<Outleter> out);
  ~SubOutletForwarder();
  SubOutletForwarder(const SubOutletForwarder&) = delete;
  SubOutletForwarder& operator=(const SubOutletForwarder&) = delete;

  std::shared_ptr<Outleter> NewSub();

 private:
  std::shared_ptr<ForwardHandle> handle_;
};

}  // namespace kestrup::channel
