// The memory queue: a bounded in-memory queue between the pipeline's producers and its consumer.
//
// Direct mode (effective flush.min_events <= 1) hands consumers whatever is stored. Buffered mode
// collects events into buffers of flush.min_events and hands a buffer out when it is full or when
// flush.timeout has passed since its first event; a batch never spans two buffers. In both modes
// the queue holds at most `events` events (handed-out but unacknowledged ones included) plus a
// hand-off of 20 accepted events waiting for room; Publish waits beyond that and TryPublish
// refuses.
//
// Acknowledgement callbacks (the ACKListener and the producers' ACK) run on the queue's own
// acknowledgement thread, strictly in publish order; while they run, the acknowledged events still
// occupy the queue.
#pragma once

#include <memory>
#include <thread>

#include "libtorva/publisher/queue/memqueue/broker.h"
#include "libtorva/publisher/queue/memqueue/settings.h"
#include "libtorva/publisher/queue/queue.h"
#include "libtorva/publisher/queue/registry.h"
#include "platform/status.h"

namespace torva::publisher::queue::memqueue {

// The name the queue type is known by in the configuration.
inline constexpr const char* kTypeName = "mem";
inline constexpr const char* kDisplayName = "Memory queue";
inline constexpr const char* kDescription = "Buffer events in memory before sending to the output.";

class MemQueue final : public publisher::queue::Queue {
 public:
  // Validates `settings` and starts the queue. `listener` may be null; otherwise it must outlive
  // the queue.
  static platform::Result<std::unique_ptr<MemQueue>> New(publisher::queue::ACKListener* listener,
                                                         const Settings& settings,
                                                         DebugLog log = nullptr);
  // As New, with the settings unpacked from the `queue.mem` section over the defaults.
  static platform::Result<std::unique_ptr<MemQueue>> FromConfig(
      publisher::queue::ACKListener* listener, const cfg::Config& config, DebugLog log = nullptr);
  ~MemQueue() override;

  publisher::queue::BufferConfig BufferConfig() const override;
  platform::Status Close() override;
  std::unique_ptr<publisher::queue::Consumer> Consumer() override;
  std::unique_ptr<publisher::queue::Producer> Producer(
      publisher::queue::ProducerConfig cfg) override;

  bool Buffered() const { return settings_.Buffered(); }
  const EffectiveSettings& settings() const { return settings_; }
  const Counters& counters() const { return broker_->counters(); }

 private:
  MemQueue(const EffectiveSettings& settings, publisher::queue::ACKListener* listener,
           DebugLog log);

  const EffectiveSettings settings_;
  // Shared with producers, consumers and batches, which may outlive the queue object.
  std::shared_ptr<Broker> broker_;
  std::jthread ack_thread_;
};

// Registers the memory queue as kTypeName in `registry`; its debug lines go to the pipeline's
// logger (the root logger when the pipeline gives none).
platform::Status Register(publisher::queue::Registry& registry);

}  // namespace torva::publisher::queue::memqueue
