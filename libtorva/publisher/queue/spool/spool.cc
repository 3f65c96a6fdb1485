/*
 * Fits the Broker to the pipeline's queue interfaces. Register installs a factory that goes
 * through FromConfig and New to Broker::Start; the resulting DiskSpool then makes producers and
 * consumers, and consumers make batches. Each of these objects holds a shared pointer to the
 * broker and forwards its calls there, so the broker object lives until the last of them is gone,
 * while DiskSpool::Close ends its work earlier.
 */
#include "libtorva/publisher/queue/spool/spool.h"

#include <utility>

#include "libtorva/paths/paths.h"
#include "platform/fileid.h"

namespace torva::publisher::queue::spool {

namespace {

class SpoolProducer final : public publisher::queue::Producer {
 public:
  SpoolProducer(std::shared_ptr<Broker> broker, const publisher::queue::ProducerConfig& cfg)
      : broker_(std::move(broker)), state_(std::make_shared<ProducerState>()) {
    state_->cb = cfg.ack;
    // The drop settings are taken over only together with an ack callback; without one, state_
    // keeps its defaults for them.
    if (state_->cb) {
      state_->drop_cb = cfg.on_drop;
      state_->drop_on_cancel = cfg.drop_on_cancel;
    }
  }
  bool Publish(publisher::Event&& event) override {
    // The last argument says whether to wait for room: a full spool blocks Publish, while
    // TryPublish passes false and is refused.
    return broker_->Publish(state_, std::move(event), true);
  }
  bool TryPublish(publisher::Event&& event) override {
    return broker_->Publish(state_, std::move(event), false);
  }
  int Cancel() override { return broker_->Cancel(state_); }

 private:
  std::shared_ptr<Broker> broker_;
  std::shared_ptr<ProducerState> state_;
};

// Owns the decoded events of one hand-out, while the broker is told just the id on ACK. acked_ has
// no lock, so calls on one batch must not overlap.
class SpoolBatch final : public publisher::queue::Batch {
 public:
  SpoolBatch(std::shared_ptr<Broker> broker, Broker::Handout h)
      : broker_(std::move(broker)), events_(std::move(h.events)), ack_id_(h.ack_id) {}

  platform::Result<std::span<publisher::Event>> Events() override {
    if (acked_) return platform::Status::Error("Get Events from inactive batch");
    // The span points into events_ and is valid no longer than the batch itself.
    return std::span<publisher::Event>(events_);
  }
  platform::Status ACK() override {
    if (acked_) return platform::Status::Error("Can not acknowledge already acknowledged batch");
    // Set before the broker is called, so that the same id is not passed on twice.
    acked_ = true;
    broker_->ACK(ack_id_);
    return platform::Status::OK();
  }

 private:
  std::shared_ptr<Broker> broker_;
  std::vector<publisher::Event> events_;
  const uint64_t ack_id_;
  bool acked_ = false;
};

class SpoolConsumer final : public publisher::queue::Consumer {
 public:
  explicit SpoolConsumer(std::shared_ptr<Broker> broker) : broker_(std::move(broker)) {}

  platform::Result<std::unique_ptr<publisher::queue::Batch>> Get(int sz) override {
    // A failing broker Get returns its status from here, and no batch is made.
    SKARVEL_ASSIGN_OR_RETURN(Broker::Handout h, broker_->Get(&state_, sz));
    return std::unique_ptr<publisher::queue::Batch>(
        std::make_unique<SpoolBatch>(broker_, std::move(h)));
  }
  platform::Status Close() override { return broker_->CloseConsumer(&state_); }

 private:
  std::shared_ptr<Broker> broker_;
  ConsumerState state_;
};

}  // namespace

platform::Result<std::unique_ptr<DiskSpool>> DiskSpool::FromConfig(
    publisher::queue::ACKListener* listener, const std::optional<logp::Logger>& log,
    const cfg::Config& section, platform::FileSystem& fs) {
  // Logged before unpacking, so the warning appears even when the section turns out to be invalid.
  logp::Logger("cfgwarn").Warnf("BETA: Spooling to disk is beta");
  Settings settings;
  SKARVEL_RETURN_IF_ERROR(section.Unpack(&settings));
  return New(listener, log, settings, fs);
}

platform::Result<std::unique_ptr<DiskSpool>> DiskSpool::New(publisher::queue::ACKListener* listener,
                                                            const std::optional<logp::Logger>& log,
                                                            const Settings& settings,
                                                            platform::FileSystem& fs) {
  // FromConfig has validated already through Unpack, but New can also be called with settings
  // built by hand.
  SKARVEL_RETURN_IF_ERROR(settings.Validate());
  SKARVEL_ASSIGN_OR_RETURN(Codec codec, ParseCodec(settings.write_codec));
  const std::string path = settings.file_path.empty()
                               ? paths::JoinPath(paths::Paths().data, kDefaultFileName)
                               : settings.file_path;
  auto failed = [&](const platform::Status& why) {
    return why.Wrap("spool queue: failed to open file at path '" + path + "'");
  };
  // Not found is the one look-up error that passes, since the spool file need not exist before the
  // first start.
  if (auto info = platform::LstatPath(path);
      !info.ok() && info.status().code() != platform::Code::kNotFound) {
    return failed(info.status());
  }

  Broker::Options o;
  o.codec = codec;
  o.flush_timeout = EffectiveFlushTimeout(settings);
  // A negative event count becomes 0, and a negative read time-out below becomes zero.
  o.flush_events = std::max<int64_t>(settings.write_flush_events, 0);
  o.read_timeout = std::max(settings.read_flush_timeout, std::chrono::nanoseconds::zero());
  pagefile::Options f;
  f.max_size = settings.file_size.bytes;
  // The cast loses nothing: Validate has limited the page size to 1 GiB, which fits in 32 bits.
  f.page_size = static_cast<uint32_t>(settings.file_page_size.bytes);
  f.prealloc = settings.file_prealloc;
  f.permissions = settings.file_permissions.mode == 0 ? 0777 : settings.file_permissions.mode;
  f.write_buffer_size = static_cast<size_t>(settings.write_buffer_size.bytes);
  auto broker = Broker::Start(listener, log.value_or(logp::Logger("spool")), o, fs, path, f);
  if (!broker.ok()) return failed(broker.status());
  // The constructor is private, so std::make_unique cannot reach it.
  return std::unique_ptr<DiskSpool>(new DiskSpool(std::move(*broker), path));
}

// After an explicit Close this calls the broker's Close a second time, so that must stay allowed.
// A destructor cannot return the status; callers who need the close error call Close themselves.
DiskSpool::~DiskSpool() { (void)Close(); }

publisher::queue::BufferConfig DiskSpool::BufferConfig() const {
  return publisher::queue::BufferConfig{-1};
}

platform::Status DiskSpool::Close() { return broker_->Close(); }

std::unique_ptr<publisher::queue::Consumer> DiskSpool::Consumer() {
  // Every call makes a consumer with its own ConsumerState, so closing one passes just that state
  // to the broker.
  return std::make_unique<SpoolConsumer>(broker_);
}

std::unique_ptr<publisher::queue::Producer> DiskSpool::Producer(
    publisher::queue::ProducerConfig cfg) {
  return std::make_unique<SpoolProducer>(broker_, cfg);
}

platform::Status Register(publisher::queue::Registry& registry) {
  publisher::queue::QueueType t;
  t.name = kTypeName;
  t.display_name = kDisplayName;
  t.description = kDescription;
  t.stability = publisher::queue::Stability::kBeta;
  t.factory =
      [](publisher::queue::ACKListener* listener, const std::optional<logp::Logger>& log,
         const cfg::Config& section) -> platform::Result<std::unique_ptr<publisher::queue::Queue>> {
    // The factory has no file system parameter, so FromConfig uses its default one. The result is
    // then converted to a pointer to the Queue interface.
    SKARVEL_ASSIGN_OR_RETURN(std::unique_ptr<DiskSpool> q,
                             DiskSpool::FromConfig(listener, log, section));
    return std::unique_ptr<publisher::queue::Queue>(std::move(q));
  };
  return registry.Register(std::move(t));
}

}  // namespace torva::publisher::queue::spool
