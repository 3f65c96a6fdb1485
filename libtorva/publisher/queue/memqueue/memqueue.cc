/*
 * Puts the pipeline's queue interfaces on top of one Broker, which the queue, its producers,
 * consumers and batches hold through a shared_ptr. An event enters the broker's ring through a
 * producer's Publish, comes out in the range that a consumer's Get wraps in a batch, and leaves
 * the ring after that batch's ACK, once the queue's own thread has reported it. Handles may
 * outlive the queue, but closing it stops that thread, so later acknowledgements go unreported.
 */
#include "libtorva/publisher/queue/memqueue/memqueue.h"

#include <utility>

namespace torva::publisher::queue::memqueue {

namespace {

class MemProducer final : public publisher::queue::Producer {
 public:
  MemProducer(std::shared_ptr<Broker> broker, const publisher::queue::ProducerConfig& cfg)
      : broker_(std::move(broker)), state_(broker_->NewProducer(cfg)) {}
  // Queued events of an acknowledging producer still point at the state, so the broker takes it
  // over; events already accepted are still delivered.
  ~MemProducer() override { broker_->ReleaseProducer(std::move(state_)); }

  bool Publish(publisher::Event&& event) override {
    return broker_->Publish(state_.get(), std::move(event), true);
  }
  bool TryPublish(publisher::Event&& event) override {
    return broker_->Publish(state_.get(), std::move(event), false);
  }
  int Cancel() override { return broker_->Cancel(state_.get()); }

 private:
  std::shared_ptr<Broker> broker_;
  std::unique_ptr<ProducerState> state_;
};

// A batch destroyed without ACK keeps its slots, and later batches go unreported, because the
// broker reports in hand-out order.
class MemBatch final : public publisher::queue::Batch {
 public:
  MemBatch(std::shared_ptr<Broker> broker, const Broker::Handout& h)
      : broker_(std::move(broker)), seq_(h.batch_seq), events_(h.events) {}

  platform::Result<std::span<publisher::Event>> Events() override {
    if (acked_) return platform::Status::Error("Get Events from inactive batch");
    return events_;
  }
  platform::Status ACK() override {
    // A repeat must not reach the broker: records are reused modulo the ring's capacity, so an old
    // seq_ could mark a later batch.
    if (acked_) return platform::Status::Error("Can not acknowledge already acknowledged batch");
    acked_ = true;
    broker_->ACK(seq_);
    return platform::Status::OK();
  }

 private:
  std::shared_ptr<Broker> broker_;
  const uint64_t seq_;
  // Points into the broker's ring, whose slots are cleared after ACK; a span obtained earlier must
  // not be used past that call.
  const std::span<publisher::Event> events_;
  bool acked_ = false;
};

class MemConsumer final : public publisher::queue::Consumer {
 public:
  explicit MemConsumer(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {}

  platform::Result<std::unique_ptr<publisher::queue::Batch>> Get(int sz) override {
    auto h = broker_->Get(&state_, sz);
    if (!h.ok()) return h.status();
    return std::unique_ptr<publisher::queue::Batch>(std::make_unique<MemBatch>(broker_, *h));
  }
  platform::Status Close() override { return broker_->CloseConsumer(&state_); }

 private:
  std::shared_ptr<Broker> broker_;
  ConsumerState state_;
};

}  // namespace

platform::Result<std::unique_ptr<MemQueue>> MemQueue::New(publisher::queue::ACKListener* listener,
                                                          const Settings& settings, DebugLog log) {
  SKARVEL_RETURN_IF_ERROR(settings.Validate());
  return std::unique_ptr<MemQueue>(new MemQueue(Effective(settings), listener, std::move(log)));
}

platform::Result<std::unique_ptr<MemQueue>> MemQueue::FromConfig(
    publisher::queue::ACKListener* listener, const cfg::Config& config, DebugLog log) {
  Settings settings;
  SKARVEL_RETURN_IF_ERROR(config.Unpack(&settings));
  return New(listener, settings, std::move(log));
}

MemQueue::MemQueue(const EffectiveSettings& settings, publisher::queue::ACKListener* listener,
                   DebugLog log)
    : settings_(settings), broker_(std::make_shared<Broker>(settings, listener, std::move(log))) {
  ack_thread_ = std::jthread([broker = broker_.get()] { broker->RunACKLoop(); });
}

MemQueue::~MemQueue() { (void)Close(); }

publisher::queue::BufferConfig MemQueue::BufferConfig() const {
  return publisher::queue::BufferConfig{settings_.max_events};
}

// The loop returns as soon as it sees the queue closed, so reports not yet begun are not made.
// Must not be called from an acknowledgement callback, which runs on the thread being joined.
platform::Status MemQueue::Close() {
  broker_->Close();
  if (ack_thread_.joinable()) ack_thread_.join();
  return platform::Status::OK();
}

std::unique_ptr<publisher::queue::Consumer> MemQueue::Consumer() {
  return std::make_unique<MemConsumer>(broker_);
}

std::unique_ptr<publisher::queue::Producer> MemQueue::Producer(
    publisher::queue::ProducerConfig cfg) {
  return std::make_unique<MemProducer>(broker_, cfg);
}

platform::Status Register(publisher::queue::Registry& registry) {
  publisher::queue::QueueType t;
  t.name = kTypeName;
  t.display_name = kDisplayName;
  t.description = kDescription;
  t.stability = publisher::queue::Stability::kStable;
  t.factory =
      [](publisher::queue::ACKListener* listener, const std::optional<logp::Logger>& log,
         const cfg::Config& section) -> platform::Result<std::unique_ptr<publisher::queue::Queue>> {
    // The text is passed as an argument because the broker's lines can hold braces, such as the
    // literal {event} in its cancel line.
    DebugLog debug = [l = log.value_or(logp::Logger())](std::string_view m) { l.Debugf("{}", m); };
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<MemQueue> q,
                             MemQueue::FromConfig(listener, section, std::move(debug)));
    return std::unique_ptr<publisher::queue::Queue>(std::move(q));
  };
  return registry.Register(std::move(t));
}

}  // namespace torva::publisher::queue::memqueue
