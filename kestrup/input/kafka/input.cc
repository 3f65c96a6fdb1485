/*
 * Builds the input and keeps one consumer group running for it. NewInputWith checks the settings,
 * connects the outlet and hands both to an Input, whose single task opens a group, runs it until
 * it fails or stop is requested, and then opens the next. The Outstanding count ties the two sides
 * together: the groups get it from the Input, and the pipeline client's acknowledgement callback
 * passes it to OnACKs. The task stops through stop_, which the done signal or the destructor
 * triggers.
 */
#include "kestrup/input/kafka/input.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <mutex>
#include <thread>

#include "kestrup/input/kafka/config.h"
#include "kestrup/input/kafka/consumer.h"
#include "libtorva/logp/logger.h"
#include "libtorva/outputs/backoff.h"

namespace kestrup::input::kafka {

using platform::Status;
namespace kc = torva::common::kafka;

namespace {

constexpr std::string_view kMetricsPath = "kestrup.inputs.kafka";

// Closes the pipeline client when the input is done.
class DoneRef : public torva::publisher::CloseRef {
 public:
  explicit DoneRef(std::stop_token done) : done_(std::move(done)) {}
  std::stop_token Done() const override { return done_; }
  Status Err() const override { return Status::OK(); }

 private:
  std::stop_token done_;
};

// Whether librdkafka takes the properties, by making a consumer that never connects.
Status Probe(const kc::Properties& props) {
  SKARVEL_ASSIGN_OR_RETURN(rd_kafka_conf_t * conf, kc::NewConf(props));
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err));
  if (rk == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds, so it is freed here only on failure.
    rd_kafka_conf_destroy(conf);
    return Status::Invalid(err);
  }
  rd_kafka_destroy_flags(rk, RD_KAFKA_DESTROY_F_NO_CONSUMER_CLOSE);
  return Status::OK();
}

class Input : public input::Input {
 public:
  Input(Config config, GroupOptions options, std::shared_ptr<channel::Outleter> outlet,
        std::shared_ptr<Outstanding> outstanding, std::stop_token done)
      : config_(std::move(config)),
        options_(std::move(options)),
        outlet_(std::move(outlet)),
        outstanding_(std::move(outstanding)),
        log_(torva::logp::Logger("kafka input").With({{"hosts", config_.hosts}})),
        done_(std::move(done), Forward{&stop_}) {}

  // Requests the stop itself, because the done signal may not have fired and Join would then wait
  // for a task that keeps consuming.
  ~Input() override {
    stop_.request_stop();
    Join();
  }

  void Run() override {
    // A repeated Run starts no second task.
    std::call_once(run_once_, [this] { task_ = std::jthread([this] { Consume(); }); });
  }

  // The input ends with its done signal; both wait until the consumer group has closed (its
  // acknowledged offsets committed).
  void Stop() override { Join(); }
  void Wait() override { Join(); }

 private:
  struct Forward {
    std::stop_source* s;
    void operator()() const noexcept { s->request_stop(); }
  };

  // Stop, Wait and the destructor may overlap. The mutex lets one caller join while the others
  // wait, and these then find the task no longer joinable.
  void Join() {
    std::lock_guard lock(join_mu_);
    if (task_.joinable()) task_.join();
  }

  void Consume() {
    const std::stop_token stop = stop_.get_token();
    // The bounds are the setting and eight times it: 200ms gives 200ms and 1.6s.
    torva::outputs::EqualJitterBackoff backoff(config_.connect_backoff,
                                               8 * config_.connect_backoff);
    // Declared after backoff so that it is destroyed first and cannot run on a dead object.
    std::stop_callback end_waits(stop, [&backoff] { backoff.Close(); });
    while (!stop.stop_requested()) {
      auto group = Group::New(options_, outstanding_, log_, stop);
      if (!group.ok()) {
        // New also fails when a stop interrupts it, which is not worth an error entry.
        if (stop.stop_requested()) break;
        log_.Errorw("Error initializing kafka consumer group", {{"error", group.status()}});
        backoff.Wait();
        continue;
      }
      // A group that came up starts the delays over, so a later failure in Run does not inherit
      // those of earlier connection attempts.
      backoff.Reset();
      Status st = (*group)->Run(*outlet_, stop);
      // Frees the client before any wait, so that no membership is held through the backoff.
      group->reset();
      if (!st.ok()) {
        log_.Errorw("Kafka consume error", {{"error", st}});
        backoff.Wait();
      }
    }
  }

  const Config config_;
  const GroupOptions options_;
  const std::shared_ptr<channel::Outleter> outlet_;
  const std::shared_ptr<Outstanding> outstanding_;
  const torva::logp::Logger log_;
  std::stop_source stop_;
  // Must stay after stop_: if the done signal has already fired, the callback runs during
  // construction and needs a live stop_. It is also unregistered before stop_ goes away.
  std::stop_callback<Forward> done_;
  std::once_flag run_once_;
  std::mutex join_mu_;
  std::jthread task_;
};

}  // namespace

platform::Result<std::unique_ptr<input::Input>> NewInputWith(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context, const Timing& timing) {
  Config config;
  SKARVEL_RETURN_IF_ERROR(Unpack(settings, &config));
  auto props = ConsumerProperties(config);
  if (props.ok()) {
    // Folds a failed probe into props, so both kinds of failure are logged and returned in one
    // place, before the pipeline is connected.
    if (Status st = Probe(*props); !st.ok()) props = st;
  }
  if (!props.ok()) {
    torva::logp::Logger("kafka input")
        .Errorf("Invalid kafka configuration: {}", props.status().message());
    return props.status();
  }

  auto outstanding = std::make_shared<Outstanding>();
  torva::publisher::ClientConfig client;
  client.processing.dynamic_fields = context.dynamic_fields;
  // The callback shares ownership of the count, so it stays valid for acknowledgements that arrive
  // after the Input is gone.
  client.ack_events = [outstanding](std::vector<torva::Private> privates) {
    OnACKs(privates, *outstanding);
  };
  client.close_ref = std::make_shared<DoneRef>(context.done);
  client.wait_close = config.wait_close;
  SKARVEL_ASSIGN_OR_RETURN(std::shared_ptr<channel::Outleter> outlet,
                           connector->ConnectWith(settings, std::move(client)));

  GroupOptions options;
  options.properties = std::move(*props);
  options.topics = config.topics;
  options.version = config.ParsedVersion();
  options.expand_event_list_from_field = config.expand_event_list_from_field;
  options.wait_close = config.wait_close;
  options.commit_interval = timing.commit_interval;
  options.connect_timeout = timing.connect_timeout;
  options.counters = kc::ByteCounters::For(kMetricsPath);
  // config can be moved only now, since the options above were copied from it.
  return std::unique_ptr<input::Input>(
      std::make_unique<Input>(std::move(config), std::move(options), std::move(outlet),
                              std::move(outstanding), context.done));
}

platform::Result<std::unique_ptr<input::Input>> NewInput(
    const torva::cfg::Config& settings, std::shared_ptr<channel::Connector> connector,
    const Context& context) {
  return NewInputWith(settings, std::move(connector), context, Timing{});
}

Status Register(input::TypeRegistry& types) { return types.Register("kafka", NewInput); }

}  // namespace kestrup::input::kafka
