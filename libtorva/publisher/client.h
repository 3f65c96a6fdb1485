// The settings a producer passes when it connects to the pipeline, and the interfaces of clients,
// the pipeline and the pipeline-wide acknowledgement handler.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

#include "libtorva/common/mapstr.h"
#include "libtorva/publisher/processor.h"
#include "libtorva/torva/event.h"
#include "platform/status.h"

namespace torva::publisher {

enum class PublishMode : uint8_t {
  ModeDefault = 0,        // the pipeline picks (the log input's clients use ModeGuaranteed)
  ModeOutputDecides = 1,  // the output's retry limits apply
  ModeGuaranteed = 2,     // events are kept until the output acknowledges them
  DropIfFull = 3,         // publishing never blocks; events are dropped while the queue is full
};

// OK for the four known modes; "unknown publish mode <n>" for any larger value.
platform::Status ValidatePublishMode(PublishMode mode);

// A map that producers may replace at any time while the processing chain reads it: readers take a
// snapshot, writers swap in a whole new map.
class DynamicFields {
 public:
  DynamicFields() = default;
  explicit DynamicFields(common::MapStr fields) { Store(std::move(fields)); }
  std::shared_ptr<const common::MapStr> Load() const { return fields_.load(); }
  void Store(common::MapStr fields) {
    fields_.store(std::make_shared<const common::MapStr>(std::move(fields)));
  }

 private:
  std::atomic<std::shared_ptr<const common::MapStr>> fields_;
};

// Per-client enrichment and processors; what each field does is the processing chain's business.
struct ProcessingConfig {
  common::EventMetadata event_metadata;
  common::MapStr meta;
  common::MapStr fields;
  std::shared_ptr<publisher::DynamicFields> dynamic_fields;  // may be null
  std::shared_ptr<ProcessorList> processor;                  // may be null
  bool keep_null = false;
  bool disable_host = false;
  std::any private_data;
};

// An external close signal for a client.
class CloseRef {
 public:
  virtual ~CloseRef() = default;
  // A token whose stop is requested once, when the client is to be closed.
  virtual std::stop_token Done() const = 0;
  // Why the signal fired; OK before it has.
  virtual platform::Status Err() const = 0;
};

// Observer of one client's events. Called on the publishing and closing tasks of the client.
class ClientEventer {
 public:
  virtual ~ClientEventer() = default;
  virtual void Closing() = 0;
  virtual void Closed() = 0;
  virtual void Published() = 0;
  virtual void FilteredOut(const torva::Event& event) = 0;
  virtual void DroppedOnPublish(const torva::Event& event) = 0;
};

// Everything is optional. At most one of the three acknowledgement callbacks may be set.
struct ClientConfig {
  publisher::PublishMode publish_mode = publisher::PublishMode::ModeDefault;
  ProcessingConfig processing;
  std::shared_ptr<publisher::CloseRef> close_ref;
  // How long Close waits for outstanding acknowledgements; zero or negative: no wait.
  std::chrono::nanoseconds wait_close{0};
  std::shared_ptr<ClientEventer> events;
  // How many of this client's events were acknowledged.
  std::function<void(int count)> ack_count;
  // The Private values of acknowledged events, in publish order.
  std::function<void(std::vector<torva::Private> privates)> ack_events;
  // The Private value of the last event of each acknowledged run.
  std::function<void(torva::Private last)> ack_last_event;
};

// A producer's connection to the pipeline. Publish may block while the queue is full (unless the
// client was made with DropIfFull); Close stops publishing and, with a WaitClose, waits for the
// outstanding acknowledgements.
class Client {
 public:
  virtual ~Client() = default;
  virtual platform::Status Close() = 0;
  virtual void Publish(torva::Event event) = 0;
  virtual void PublishAll(std::vector<torva::Event> events) = 0;
};

class PipelineConnector {
 public:
  virtual ~PipelineConnector() = default;
  virtual platform::Result<std::unique_ptr<Client>> Connect() = 0;
  virtual platform::Result<std::unique_ptr<Client>> ConnectWith(ClientConfig config) = 0;
};

// The pipeline-wide acknowledgement handler; at most one callback may be set. It receives every
// acknowledged and every filtered-out event, of all clients, in publish order.
struct PipelineACKHandler {
  std::function<void(int count)> ack_count;
  std::function<void(std::vector<torva::Private> privates)> ack_events;
  std::function<void(std::vector<torva::Private> lasts)> ack_last_events;
};

class Pipeline : public PipelineConnector {
 public:
  // Only before the first client connects.
  virtual platform::Status SetACKHandler(PipelineACKHandler handler) = 0;
};

}  // namespace torva::publisher
