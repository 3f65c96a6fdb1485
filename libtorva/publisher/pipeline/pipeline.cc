/*
 * Builds the pipeline from its configuration and takes events from clients to the queue. A client
 * runs each event through its processor, if it has one, registers it with its acknowledgement
 * tracker and hands it to its queue producer; the controller carries it on to the output.
 * Acknowledgements come back from the queue through Eventer to the observer, the wait count and
 * the pipeline-wide handler, and through the producer to the client's tracker. Clients use the
 * pipeline's observer, queue and wait count directly, so the pipeline has to outlive them. A
 * handler must be installed before the first client connects.
 */
#include "libtorva/publisher/pipeline/pipeline.h"

#include <condition_variable>

namespace torva::publisher::pipeline {

namespace {

// Shared by the whole process and read at each load, output reload and connect, so a change leaves
// outputs that are already running as they are.
std::atomic<bool> g_publish_disabled{false};

// The queue of `type` from `registry`: "'<type>' is no valid queue type" when it has none.
platform::Result<std::unique_ptr<publisher::queue::Queue>> NewQueue(
    const publisher::queue::Registry& registry, const std::string& type,
    publisher::queue::ACKListener* listener, const cfg::Config& section, const logp::Logger& log) {
  const publisher::queue::QueueType* t = registry.Find(type);
  if (t == nullptr) return platform::Status::Invalid("'" + type + "' is no valid queue type");
  return t->factory(listener, log, section);
}

// The child registry `name` of `parent`, emptied when it exists.
std::shared_ptr<monitoring::Registry> FreshRegistry(monitoring::Registry& parent,
                                                    std::string_view name) {
  if (auto reg = parent.GetRegistry(name)) {
    reg->Clear();
    return reg;
  }
  return parent.NewRegistry(name);
}

}  // namespace

void SetPublishDisabled(bool disabled) { g_publish_disabled.store(disabled); }
bool PublishDisabled() { return g_publish_disabled.load(); }

OutputFactory OutputFromNamespace(const cfg::ConfigNamespace& output, const torva::Info& info,
                                  outputs::Registry& registry) {
  return [output, info, &registry](std::shared_ptr<outputs::Observer> observer)
             -> platform::Result<std::pair<std::string, outputs::Group>> {
    SKARVEL_ASSIGN_OR_RETURN(
        outputs::Group group,
        registry.Load(nullptr, std::move(observer), output.Name(), output.Config(), info));
    return std::make_pair(output.Name(), std::move(group));
  };
}

// Events published through any client and not yet acknowledged by the queue.
class Pipeline::WaitCloser {
 public:
  void Add(int64_t n) {
    std::lock_guard lock(mu_);
    count_ += n;
    // Waiters are woken only when nothing is outstanding: with 3 published and 2 acknowledged the
    // count is 1 and Wait sleeps on.
    if (count_ <= 0) cv_.notify_all();
  }
  // Until the count is zero or `timeout` passed.
  void Wait(std::chrono::nanoseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [this] { return count_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

// The queue's acknowledgement listener.
class Pipeline::Eventer final : public publisher::queue::ACKListener {
 public:
  explicit Eventer(Pipeline* p) : p_(p) {}
  void OnACK(int n) override {
    p_->observer_->QueueACKed(n);
    if (p_->wait_closer_) p_->wait_closer_->Add(-n);
    p_->acks_.OnACK(n);
  }

 private:
  Pipeline* p_;
};

class Pipeline::ClientImpl final : public publisher::Client {
 public:
  ClientImpl(Pipeline* p, publisher::ClientConfig config,
             std::shared_ptr<publisher::Processor> processor)
      : p_(p),
        config_(std::move(config)),
        processor_(std::move(processor)),
        flags_(config_.publish_mode == publisher::PublishMode::ModeGuaranteed
                   ? publisher::FlagGuaranteed
                   : publisher::EventFlags{0}),
        can_drop_(config_.publish_mode == publisher::PublishMode::DropIfFull),
        report_events_(p->wait_closer_ != nullptr) {}

  // Completes construction once the client has its final address.
  void Start(std::chrono::nanoseconds wait_close, bool drop_on_cancel) {
    ClientACKCallbacks cbs{config_.ack_count, config_.ack_events, config_.ack_last_event};
    acker_ = std::shared_ptr<ACKer>(p_->acks_.MakeACKer(processor_ != nullptr, std::move(cbs),
                                                        wait_close, [this] { Unlink(); }));
    publisher::queue::ProducerConfig pc;
    // The lambda owns a share of the tracker, so a late acknowledgement from the queue still finds
    // it after the client is gone.
    pc.ack = [acker = acker_](int n) { acker->ACKEvents(n); };
    if (report_events_ || config_.events) {
      // Copies are captured instead of this, so that the callback does not reach into the client
      // object.
      pc.on_drop = [eventer = config_.events, wc = p_->wait_closer_,
                    report = report_events_](publisher::Event e) {
        if (eventer) eventer->DroppedOnPublish(e.content);
        if (report && wc) wc->Add(-1);
      };
    }
    pc.drop_on_cancel = drop_on_cancel;
    producer_ = p_->queue_->Producer(std::move(pc));
    p_->observer_->ClientConnected();
    // Registered last: a stop_callback runs at once if the stop was already requested, and
    // BeginClose then needs acker_ and, through Unlink, producer_.
    if (config_.close_ref) {
      close_ref_.emplace(config_.close_ref->Done(), CloseRefCallback{this});
    }
  }

  ~ClientImpl() override {
    // Destroying the stop_callback waits for a call still running on another thread, so BeginClose
    // cannot run on a client that is half gone. The Close after it starts nothing new if the
    // client was closed before.
    close_ref_.reset();
    (void)Close();
  }

  void Publish(torva::Event event) override {
    std::lock_guard lock(mu_);
    PublishOne(std::move(event));
  }

  void PublishAll(std::vector<torva::Event> events) override {
    // One lock for the whole list keeps events of other callers from being published in between.
    std::lock_guard lock(mu_);
    for (torva::Event& e : events) PublishOne(std::move(e));
  }

  platform::Status Close() override {
    BeginClose();
    p_->log_.Debugf("client: wait for acker to finish");
    acker_->Wait();
    p_->log_.Debugf("client: acker shut down");
    return platform::Status::OK();
  }

 private:
  struct CloseRefCallback {
    ClientImpl* c;
    void operator()() const noexcept { c->BeginClose(); }
  };

  void BeginClose() {
    // Both Close and the close reference come here, perhaps together; call_once lets one do the
    // work while the other waits. mu_ is not taken, so closing can proceed while a Publish that
    // waits for queue space holds it.
    std::call_once(closing_, [this] {
      open_.store(false);
      p_->observer_->ClientClosing();
      if (config_.events) config_.events->Closing();
      p_->log_.Debugf("client: closing acker");
      // Leads to Unlink, at once or when the tracker has finished waiting for outstanding
      // acknowledgements.
      acker_->Close();
    });
  }

  // Runs once, when the tracker has finished.
  void Unlink() {
    p_->log_.Debugf("client: done closing acker");
    int n = producer_->Cancel();
    p_->log_.Debugf("client: cancelled {} events", n);
    if (report_events_) {
      p_->log_.Debugf("client: remove client events");
      p_->wait_closer_->Add(-n);
    }
    p_->observer_->ClientClosed();
    if (config_.events) config_.events->Closed();
  }

  // Every event counts as new first and then ends in exactly one way: published, filtered out or
  // dropped. The caller holds mu_, so events enter the tracker and the queue in the same order,
  // which matters because the queue acknowledges by count alone.
  void PublishOne(torva::Event event) {
    p_->observer_->NewEvent();
    if (!open_.load()) {
      DroppedOnPublish(event);
      return;
    }
    bool publish = true;
    if (processor_ != nullptr) {
      // The producer's bookkeeping stays out of the processors' reach, and stays with the event
      // even when a processor drops it: a filtered event is still acknowledged in its place.
      torva::Private priv = std::move(event.private_data);
      publisher::RunResult r = processor_->Run(std::move(event));
      // An error by itself does not stop the event; only a result without an event does.
      if (!r.error.ok()) p_->log_.Errorf("Failed to publish event: {}", r.error.message());
      if (r.event.has_value()) {
        event = std::move(*r.event);
      } else {
        event = torva::Event{};
        publish = false;
      }
      event.private_data = std::move(priv);
    }
    // The tracker learns of the event before the queue can acknowledge it; the other way round, an
    // acknowledgement could arrive for an event it does not know.
    if (!acker_->AddEvent(event, publish)) {
      DroppedOnPublish(event);
      return;
    }
    // A filtered event ends here and never reaches the queue, but the tracker already has it and
    // can report it in order with its neighbours.
    if (!publish) {
      FilteredOut(event);
      return;
    }
    publisher::Event pe;
    pe.content = std::move(event);
    pe.flags = flags_;
    // Counted before it is handed over, because the queue may acknowledge the event before the
    // producer's call returns and the count would then fall first.
    if (report_events_) p_->wait_closer_->Add(1);
    bool accepted =
        can_drop_ ? producer_->TryPublish(std::move(pe)) : producer_->Publish(std::move(pe));
    if (accepted) {
      p_->observer_->PublishedEvent();
      if (config_.events) config_.events->Published();
      return;
    }
    DroppedOnPublish(pe.content);
    if (report_events_) p_->wait_closer_->Add(-1);
  }

  void FilteredOut(const torva::Event& e) {
    if (p_->log_.IsDebug()) {
      p_->log_.Debugf("Pipeline client receives callback 'onFilteredOut' for event: {}",
                      e.fields.String());
    }
    p_->observer_->FilteredEvent();
    if (config_.events) config_.events->FilteredOut(e);
  }

  void DroppedOnPublish(const torva::Event& e) {
    if (p_->log_.IsDebug()) {
      p_->log_.Debugf("Pipeline client receives callback 'onDroppedOnPublish' for event: {}",
                      e.fields.String());
    }
    p_->observer_->FailedPublishEvent();
    if (config_.events) config_.events->DroppedOnPublish(e);
  }

  Pipeline* const p_;
  const publisher::ClientConfig config_;
  const std::shared_ptr<publisher::Processor> processor_;
  const publisher::EventFlags flags_;
  const bool can_drop_;
  const bool report_events_;
  std::mutex mu_;  // serialises publishing
  // Atomic because BeginClose clears it without holding mu_.
  std::atomic<bool> open_{true};
  std::once_flag closing_;
  std::shared_ptr<ACKer> acker_;
  std::unique_ptr<publisher::queue::Producer> producer_;
  std::optional<std::stop_callback<CloseRefCallback>> close_ref_;
};

Pipeline::Pipeline(const torva::Info& info, logp::Logger log, std::shared_ptr<Observer> observer,
                   Settings settings)
    : info_(info),
      log_(std::move(log)),
      observer_(std::move(observer)),
      settings_(std::move(settings)),
      eventer_(std::make_unique<Eventer>(this)) {
  // Without this mode, or with a wait of zero, the pointer stays null, which turns the counting
  // off in clients and in Eventer and makes Close skip the wait.
  if (settings_.wait_close_mode == WaitCloseMode::kCloseWaitPipeline &&
      settings_.wait_close.count() > 0) {
    wait_closer_ = std::make_shared<WaitCloser>();
  }
}

Pipeline::~Pipeline() { (void)Close(); }

platform::Result<std::unique_ptr<Pipeline>> Pipeline::Load(const torva::Info& info,
                                                           Monitors monitors,
                                                           const cfg::Config& config,
                                                           std::shared_ptr<Supporter> processors,
                                                           OutputFactory make_output) {
  Settings s;
  s.processors = std::move(processors);
  return LoadWithSettings(info, std::move(monitors), config, std::move(make_output), s);
}

platform::Result<std::unique_ptr<Pipeline>> Pipeline::LoadWithSettings(const torva::Info& info,
                                                                       Monitors monitors,
                                                                       const cfg::Config& config,
                                                                       OutputFactory make_output,
                                                                       Settings settings) {
  logp::Logger log = monitors.logger.value_or(logp::Logger("publish"));
  const bool disabled = PublishDisabled();
  if (disabled) {
    log.Infof("Dry run mode. All output types except the file based one are disabled.");
  }

  // The queue: the single key under `queue`, "mem" by default.
  cfg::ConfigNamespace queue_ns;
  if (!config.IsNil() && config.Has("queue")) {
    SKARVEL_ASSIGN_OR_RETURN(cfg::Config q, config.Child("queue"));
    SKARVEL_RETURN_IF_ERROR(queue_ns.Unpack(q));
  }
  const std::string queue_type = queue_ns.IsSet() ? queue_ns.Name() : kDefaultQueueType;
  cfg::Config queue_config = queue_ns.IsSet() ? queue_ns.Config() : cfg::Config::New();
  const publisher::queue::Registry& queues =
      settings.queues ? *settings.queues : publisher::queue::GlobalRegistry();
  // Tested early, so that a wrong queue type fails before telemetry is written or an output is
  // created.
  if (queues.Find(queue_type) == nullptr) {
    return platform::Status::Invalid("'" + queue_type + "' is no valid queue type");
  }
  if (monitors.telemetry) {
    auto reg = FreshRegistry(*monitors.telemetry, "queue");
    monitoring::NewString(reg.get(), "name")->Set(queue_type);
  }

  SKARVEL_ASSIGN_OR_RETURN(outputs::Group group, LoadOutput(monitors, make_output));

  // New.
  std::shared_ptr<Observer> observer = monitors.metrics
                                           ? std::make_shared<MetricsObserver>(monitors.metrics)
                                           : std::make_shared<Observer>();
  std::unique_ptr<Pipeline> p(new Pipeline(info, log, std::move(observer), std::move(settings)));
  p->monitors_ = monitors;
  // If this fails, p is destroyed with neither queue nor controller, which is why Close tests both
  // pointers.
  SKARVEL_ASSIGN_OR_RETURN(p->queue_,
                           NewQueue(queues, queue_type, p->eventer_.get(), queue_config, log));
  p->max_events_ = p->queue_->BufferConfig().max_events;
  if (p->max_events_ <= 0) p->max_events_ = 64000;
  // The controller's consumer reads from the queue as soon as it is built, so the queue has to
  // exist first.
  p->controller_ = std::make_unique<OutputController>(info, log, p->observer_, p->queue_.get());
  p->controller_->Set(std::move(group));
  log.Infof("Torva name: {}", info.name);
  return p;
}

platform::Result<outputs::Group> Pipeline::LoadOutput(const Monitors& monitors,
                                                      const OutputFactory& make_output) {
  outputs::Group group;
  // An empty group is a valid result: the controller then runs no workers, so nothing is published
  // to an output.
  if (PublishDisabled() || !make_output) return group;
  std::shared_ptr<outputs::Observer> out_observer;
  std::shared_ptr<monitoring::Registry> out_reg;
  if (monitors.metrics) {
    // A reload comes through here as well; emptying the registry keeps the previous output's
    // values from mixing with the new ones.
    out_reg = FreshRegistry(*monitors.metrics, "output");
    out_observer = std::make_shared<outputs::Stats>(out_reg.get());
  }
  SKARVEL_ASSIGN_OR_RETURN(auto loaded, make_output(out_observer));
  group = std::move(loaded.second);
  if (out_reg) monitoring::NewString(out_reg.get(), "type")->Set(loaded.first);
  if (monitors.telemetry) {
    auto reg = FreshRegistry(*monitors.telemetry, "output");
    monitoring::NewString(reg.get(), "name")->Set(loaded.first);
  }
  return group;
}

platform::Status Pipeline::ReloadOutput(const cfg::Config& config,
                                        const OutputNamespaceFactory& make_output) {
  cfg::ConfigNamespace output;
  if (!config.IsNil()) SKARVEL_RETURN_IF_ERROR(output.Unpack(config));
  // A nil config, or one that sets no output, leaves the factory null, so the reload installs an
  // empty group and the output is taken away.
  OutputFactory factory = output.IsSet() && make_output ? make_output(output) : nullptr;
  // On failure the function returns here, before Set, and the workers in place go on.
  SKARVEL_ASSIGN_OR_RETURN(outputs::Group group, LoadOutput(monitors_, factory));
  controller_->Set(std::move(group));
  return platform::Status::OK();
}

platform::Result<std::unique_ptr<publisher::Client>> Pipeline::Connect() {
  return ConnectWith(publisher::ClientConfig{});
}

platform::Result<std::unique_ptr<publisher::Client>> Pipeline::ConnectWith(
    publisher::ClientConfig config) {
  SKARVEL_RETURN_IF_ERROR(publisher::ValidatePublishMode(config.publish_mode));
  const int callbacks =
      (config.ack_count ? 1 : 0) + (config.ack_events ? 1 : 0) + (config.ack_last_event ? 1 : 0);
  if (callbacks > 1) {
    return platform::Status::Invalid(
        "At most one of ACKCount, ACKEvents, ACKLastEvent can be configured");
  }
  if (callbacks == 1 && config.publish_mode == publisher::PublishMode::DropIfFull) {
    return platform::Status::Invalid("ACK handlers with DropIfFull mode not supported");
  }
  bool has_handler = false;
  {
    std::lock_guard lock(mu_);
    // From here on SetACKHandler is refused, even if this connect fails later on. Reading
    // has_handler_ under the same lock makes sure the client is set up for the handler that will
    // stay.
    modifyable_ = false;
    has_handler = has_handler_;
  }
  std::chrono::nanoseconds wait = config.wait_close;
  // The client's own wait goes first: 2 s stays 2 s whatever the pipeline's setting, while 0 takes
  // over the pipeline's value in this mode.
  if (settings_.wait_close_mode == WaitCloseMode::kCloseWaitClient && wait.count() <= 0) {
    wait = settings_.wait_close;
  }
  std::shared_ptr<publisher::Processor> processor;
  if (settings_.processors) {
    SKARVEL_ASSIGN_OR_RETURN(processor,
                             settings_.processors->Create(config.processing, PublishDisabled()));
  }
  const bool drop_on_cancel =
      config.publish_mode == publisher::PublishMode::ModeGuaranteed && !has_handler;
  auto client = std::make_unique<ClientImpl>(this, std::move(config), std::move(processor));
  client->Start(wait, drop_on_cancel);
  return std::unique_ptr<publisher::Client>(std::move(client));
}

platform::Status Pipeline::SetACKHandler(publisher::PipelineACKHandler handler) {
  std::lock_guard lock(mu_);
  const bool any = handler.ack_count || handler.ack_events || handler.ack_last_events;
  // has_handler_ follows only a successful change, as the earlier handler stays in place on an
  // error.
  SKARVEL_RETURN_IF_ERROR(acks_.SetACKHandler(std::move(handler), !modifyable_));
  has_handler_ = any;
  return platform::Status::OK();
}

platform::Status Pipeline::Close() {
  std::call_once(close_once_, [this] {
    log_.Debugf("close pipeline");
    // The wait comes while the workers still publish, since their progress brings the
    // acknowledgements it waits for. Then the controller closes before the queue, which its
    // consumer reads from.
    if (wait_closer_) wait_closer_->Wait(settings_.wait_close);
    if (controller_) controller_->Close();
    if (queue_) {
      platform::Status st = queue_->Close();
      if (!st.ok()) log_.Errorf("pipeline queue shutdown error: {}", st.message());
    }
    observer_->Cleanup();
  });
  return platform::Status::OK();
}

}  // namespace torva::publisher::pipeline
